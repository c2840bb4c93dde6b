/*
 * Formats time-stamped lines and hands each to standard error or to a sink installed by a test.
 * Print builds the line first and takes the lock only for the output; Fatal goes through Print and
 * then ends the process.
 */
#include "internal/platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelvora::log {
namespace {

// The one global the project allows: where lines go, and the lock that keeps
// lines from different threads whole.
struct Logger {
  // Guards sink and is held while a line is written out.
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Logger& Instance() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same text is tried again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FormatLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  // Fills the caller's own struct, whereas localtime shares one buffer between threads. Years
  // count from 1900 and months from 0, hence the additions below.
  localtime_r(&when, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

std::string SourceLine(std::string_view prefix, std::time_t when, std::string_view file, int line,
                       std::string_view message) {
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out(prefix);
  out.append(FormatLine(when, fmt::format("{}:{}: {}", file, line, message)));
  return out;
}

void Print(std::string_view message) {
  std::string line = FormatLine(std::time(nullptr), message);
  Logger& logger = Instance();
  // The sink runs under this lock, so it must not call Print itself.
  std::lock_guard lock(logger.mu);
  if (logger.sink) {
    logger.sink(line);
    return;
  }
  WriteStderr(line);
}

void Fatal(std::string_view message) {
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(stdout);
  Print(message);
  std::_Exit(1);
}

void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  Logger& logger = Instance();
  std::lock_guard lock(logger.mu);
  logger.sink = std::move(sink);
}

}  // namespace zelvora::log
