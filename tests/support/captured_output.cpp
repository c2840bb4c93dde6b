/*
 * Collects log lines in memory through the logger's test sink and sends descriptor 2 to an
 * unlinked temporary file. The constructor starts both captures and Stop undoes them; the readers
 * work before and after Stop, because the file stays open until destruction.
 */
#include "tests/support/captured_output.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/platform/log/log.h"

namespace zelvora::testsupport {
namespace {

// "YYYY/MM/DD hh:mm:ss " before every message.
constexpr size_t kPrefixLength = 20;

std::string Message(const std::string& line) {
  std::string_view m(line);
  // A line shorter than the prefix becomes empty instead of cutting past its end.
  m.remove_prefix(std::min(kPrefixLength, m.size()));
  if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  return std::string(m);
}

}  // namespace

CapturedOutput::CapturedOutput() {
  log::SetSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
  std::fflush(stderr);
  char tmpl[] = "/tmp/zelvora-stderr-XXXXXX";
  file_ = ::mkstemp(tmpl);
  // Without a file the log lines are still collected, and Stderr returns an empty string.
  if (file_ < 0) return;
  ::unlink(tmpl);  // read back through the descriptor; nothing stays behind
  saved_stderr_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

CapturedOutput::~CapturedOutput() {
  Stop();
  if (file_ >= 0) ::close(file_);
}

void CapturedOutput::Stop() {
  log::SetSinkForTest({});
  if (saved_stderr_ < 0) return;
  // Buffered text must reach the file before descriptor 2 is switched back.
  std::fflush(stderr);
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  // Marks the descriptor as restored, so the destructor's call after an early Stop does nothing
  // more here.
  saved_stderr_ = -1;
}

std::vector<std::string> CapturedOutput::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CapturedOutput::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(Message(line));
  return out;
}

std::vector<std::string> CapturedOutput::TakeMessages() {
  std::vector<std::string> taken;
  {
    // Copying and clearing under one lock means no line logged in between is lost or returned
    // twice.
    std::lock_guard lock(mu_);
    taken = std::exchange(lines_, {});
  }
  for (auto& line : taken) line = Message(line);
  return taken;
}

std::string CapturedOutput::Stderr() const {
  std::fflush(stderr);
  std::string all;
  if (file_ < 0) return all;
  char buf[4096];
  for (off_t at = 0;;) {
    // Descriptor 2 shares this file's offset, so reading with pread leaves the write position
    // alone.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return all;
}

std::string CapturedOutput::All() const {
  std::string all;
  for (const auto& line : Lines()) all += line;
  return all + Stderr();
}

}  // namespace zelvora::testsupport
