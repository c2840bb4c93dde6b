// Everything the code under test says while one of these lives: the log's
// lines (through the logger's test sink) and whatever reaches standard error
// directly (client-library diagnostics, log::WriteStderr). Lets a test show
// exactly what was said, or that nothing was. At most one at a time per
// process; the log sink may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zelvora::testsupport {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Ends the capture early: later output goes where it went before.
  void Stop();

  // The log lines so far as written: date, time, message, newline.
  [[nodiscard]] std::vector<std::string> Lines() const;
  // The same without the "YYYY/MM/DD hh:mm:ss " prefix and the newline.
  [[nodiscard]] std::vector<std::string> Messages() const;
  // Takes the messages so far, for a test that looks at its steps one by one.
  [[nodiscard]] std::vector<std::string> TakeMessages();
  // What reached standard error directly so far.
  [[nodiscard]] std::string Stderr() const;
  // The log lines, then standard error: empty when nothing was said.
  [[nodiscard]] std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int saved_stderr_ = -1;  // the original descriptor 2 while capturing
  int file_ = -1;          // an unlinked file that descriptor 2 points at meanwhile
};

}  // namespace zelvora::testsupport
