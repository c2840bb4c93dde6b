// Starting, waiting for and stopping a throwaway server program (a database
// server and its set-up tools) for the server-backed tests. Each engine keeps
// its own commands, readiness check and error texts; this holds the process
// mechanics they share. The process started is the server itself, so it is
// stopped by its id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::testsupport {

// A program on PATH or in the system directories.
std::optional<std::string> FindProgram(std::string_view name);

// At most the last `max` bytes of a file (a server's log, say), for an error text.
std::string FileTail(const std::string& path, size_t max);

// Gives `path` to `account`; with `recursive`, everything below it too.
// Empty on success, otherwise why not.
std::string GiveTo(const std::string& path, std::string_view account, bool recursive);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `args` with standard input from /dev/null and standard output and
  // error appended to `outPath`, in `env` when given (else this process's
  // environment). False when it could not start.
  bool Spawn(const std::vector<std::string>& args, const std::string& outPath,
             const std::optional<std::vector<std::string>>& env = std::nullopt);

  enum class Readiness { kReady, kExited, kTimedOut };
  // Polls `ready` until it holds, the process ends or `limit` passes.
  Readiness WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit);

  // Sends `sig` (SIGTERM by default) and waits up to 30 s for the process to
  // end, then kills it. Nothing when none runs.
  void Stop(int sig = SIGTERM);
  // Kills the process at once and reaps it.
  void Kill();
  // Waits for the process to end; its exit status, or 128 + the signal that ended it.
  int Wait();

  [[nodiscard]] bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// How to bring a server up: the program and where its output goes, the
// check that it answers, and the names its error texts use.
struct LaunchCommand {
  std::string what;  // the program's name in error texts ("mariadbd")
  std::vector<std::string> args;
  std::string outPath;  // standard output and error, appended
  std::optional<std::vector<std::string>> env = std::nullopt;  // else this process's environment
  std::function<bool()> ready;
  std::chrono::seconds limit{60};
  std::string logPath;  // the end of this file goes into an error text
  size_t logTail = 2000;
};

// What every throwaway server owns: a directory under /tmp of its own, its
// loopback port and its process. The process goes first (with
// `stopSignal`), then the directory with everything in it.
class ServerHome {
 public:
  explicit ServerHome(int stopSignal = SIGTERM) : stopSignal_(stopSignal) {}
  ~ServerHome();
  ServerHome(const ServerHome&) = delete;
  ServerHome& operator=(const ServerHome&) = delete;

  // Makes the directory from `prefix` ("/tmp/zelvora-mysql-"), open to be
  // read (a server account drops into it). False when mkdtemp failed.
  bool MakeDir(std::string_view prefix);
  // Takes a loopback port that was free a moment ago.
  void PickPort();

  // Starts `command` and waits until it answers: empty, or "cannot start
  // <what>", "<what> exited at start: <log>", "<what> did not answer within
  // <limit> s: <log>".
  std::string Launch(const LaunchCommand& command);
  // Stops the process with `stopSignal`, as the destructor does.
  void Stop() { process_.Stop(stopSignal_); }

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] int Port() const { return port_; }
  ServerProcess& Process() { return process_; }

 private:
  int stopSignal_;
  std::string dir_;
  int port_ = 0;
  ServerProcess process_;
};

// Runs `args` to its end, output appended to `outPath` as with Spawn; its
// exit status, or nothing when it could not start.
std::optional<int> RunToEnd(const std::vector<std::string>& args, const std::string& outPath,
                            const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace zelvora::testsupport
