// Result-or-error values used across module boundaries. Nothing is thrown
// between modules: a call that can fail returns Result<T> (or Status), and the
// error carries the exact text the system prints.
#pragma once

#include <fmt/format.h>

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace zelvora {

struct Error {
  std::string message;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Err(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

template <typename... Args>
tl::unexpected<Error> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return Err(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zelvora
