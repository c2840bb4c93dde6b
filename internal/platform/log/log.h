// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD hh:mm:ss message" in local time, with a newline added when the
// message lacks one. There are no levels. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvora::log {

void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Prints one line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The full line for a message logged at `when` (local time).
std::string FormatLine(std::time_t when, std::string_view message);

// A library diagnostic's line: `prefix` (the library's own, such as
// "[mysql] "), then the line FormatLine gives for the source file's base name,
// its line number and the message: "[mysql] 2024/05/01 13:07:42 conn.cpp:75: …".
std::string SourceLine(std::string_view prefix, std::time_t when, std::string_view file, int line,
                       std::string_view message);

// Writes all of `text` to standard error as it is, retrying short and
// interrupted writes, for lines that carry their own prefix ("redis: …").
// Takes no lock and bypasses the test sink; a failing descriptor ends the
// write silently, as nothing could report it.
void WriteStderr(std::string_view text);

// Tests capture lines here; an empty function restores standard error.
void SetSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace zelvora::log
