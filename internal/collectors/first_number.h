// The first number of a small /proc file ("0.52 0.58 0.59 1/123 4567",
// "3600.75 7000.10"), for the host collectors that report just that figure.
#pragma once

#include <optional>
#include <string>

namespace zelvora::collectors {

// The first white-space separated field of the file at `path` as a finite
// decimal; nullopt when the file cannot be read or that field is no number.
[[nodiscard]] std::optional<double> ReadFirstNumber(const std::string& path);

}  // namespace zelvora::collectors
