// The timestamp form of the JSON body of one delivery, which EncodePayload
// (sender.h) writes from a snapshot as it is, field by field. The collection
// server parses these bytes, so key order, number text and the timestamp form
// are fixed.
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/result/result.h"

namespace zelvora::sender {

// `t` in the process's local zone, e.g. "2024-05-01T13:07:42.5+02:00": up to
// nine fraction digits without trailing zeros (none when whole), "Z" for a
// zero offset. Reads the zone as last set by tzset().
[[nodiscard]] Result<std::string> FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace zelvora::sender
