// Result-or-error values used across module boundaries. Nothing is thrown
// between modules: a call that can fail returns Result<T> (or Status), and the
// error carries the exact text the system prints, plus a small kind for the
// callers that act on a failure (retry, fall back, stop) rather than only
// pass it on. Callers branch on the kind, never on the words.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace zelvora {

enum class ErrorKind : uint8_t {
  kOther,         // nothing a caller acts on: the default
  kInvalidInput,  // the caller's own input (a connection string, a setting) is wrong
  kUnavailable,   // the peer or the transport failed or went away; another try may work
  kTimeout,       // a step's own time limit ran out; another try may work
  kCancelled,     // the caller's token ended the work: its deadline or a cancellation
  kRefused,       // the peer answered and said no (an error reply, a missing feature)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  // What to change, for an operator reading a report (check, the status):
  // log lines whose wording is fixed carry `message` alone. Never a secret.
  std::string hint = {};
};

// `e`'s text with its hint, for the places that show one.
inline std::string WithHint(const Error& e) {
  std::string out = e.message;
  if (!e.hint.empty()) out.append("; ").append(e.hint);
  return out;
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Err(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

inline tl::unexpected<Error> Err(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error{std::move(message), kind});
}

template <typename... Args>
tl::unexpected<Error> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return Err(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
tl::unexpected<Error> Errf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return Err(kind, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zelvora

// ZELVORA_TRY(r): if the Result or Status `r` holds an error, returns that
// error (text and kind unchanged) from the enclosing function, whatever value
// type that function's Result has; otherwise does nothing. `r` is evaluated
// once, so it may be a call (`ZELVORA_TRY(conn.Flush(token));`) or a result
// already held (`auto n = Parse(s); ZELVORA_TRY(n); use(*n);`). A macro,
// because only a macro can return from its caller; it binds no value, so
// the value stays in a named variable the reader can see.
#define ZELVORA_TRY(r)                                                \
  do {                                                                \
    if (auto&& zelvora_try_result = (r); !zelvora_try_result) {       \
      return ::tl::unexpected(std::move(zelvora_try_result).error()); \
    }                                                                 \
  } while (false)
