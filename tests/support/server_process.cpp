/*
 * Finds, starts, watches and stops server programs as child processes. Spawn stores the child's id
 * in `pid_`, and the methods that reap the child set it back to -1, so a later Stop or Kill
 * returns at once instead of signalling an id the system may have reused. ServerHome builds on
 * this with a directory and a port: Launch spawns the command, polls its readiness check and turns
 * a failure into text with the end of the log. MakeDir and PickPort come before Launch when the
 * command needs their results.
 */
#include "tests/support/server_process.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/free_port.h"

extern char** environ;

namespace zelvora::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> FindProgram(std::string_view name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a match on PATH wins; the sbin directories are often not on an ordinary
  // user's PATH.
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// With `max` 2000, a 2500-byte file gives its bytes from offset 500 on. A file that cannot be
// opened gives an empty string.
std::string FileTail(const std::string& path, size_t max) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

std::string GiveTo(const std::string& path, std::string_view account, bool recursive) {
  passwd* pw = ::getpwnam(std::string(account).c_str());
  if (!pw) return "no account " + std::string(account);
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown " + path + " failed";
  std::error_code ec;
  if (!recursive || !fs::is_directory(path, ec)) return "";
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    // lchown changes a symbolic link itself, so a link inside the tree does not hand over a target
    // outside it.
    if (::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown " + e.path().string() + " failed";
  }
  return "";
}

bool ServerProcess::Spawn(const std::vector<std::string>& args, const std::string& outPath,
                          const std::optional<std::vector<std::string>>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of standard output, as the actions run in order; both streams then share
  // one open file and its append position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers borrow the strings in `args`, which outlive the spawn call; the list must end
  // in a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // posix_spawn does not search PATH, so the first argument has to be a path, such as one from
  // FindProgram.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

ServerProcess::Readiness ServerProcess::WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before `ready`, so a child that has already ended counts as exited even if something
    // else would satisfy the check. This also reaps it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Readiness::kExited;
    }
    if (ready()) return Readiness::kReady;
    std::this_thread::sleep_for(50ms);
  }
  // The child is still running here and `pid_` still names it, so the caller or the destructor has
  // to stop it.
  return Readiness::kTimedOut;
}

void ServerProcess::Stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  // Zero means the child is still running; another result ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ServerProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A program that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ServerHome::~ServerHome() {
  // The server has to be gone first, or it could still write into the directory while it is being
  // removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool ServerHome::MakeDir(std::string_view prefix) {
  std::string tmpl = std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  // mkdtemp has replaced the X's in place, so `tmpl` now holds the real name. It creates the
  // directory for its owner alone, hence the wider mode next.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  return true;
}

void ServerHome::PickPort() { port_ = FreeLoopbackPort(); }

std::string ServerHome::Launch(const LaunchCommand& command) {
  if (!process_.Spawn(command.args, command.outPath, command.env)) return "cannot start " + command.what;
  switch (process_.WaitReady(command.ready, command.limit)) {
    case ServerProcess::Readiness::kReady:
      return "";
    case ServerProcess::Readiness::kExited:
      return command.what + " exited at start: " + FileTail(command.logPath, command.logTail);
    case ServerProcess::Readiness::kTimedOut:
      // Leaves the switch for the time-out text below, for example "mariadbd did not answer within
      // 60 s: " and the log's end.
      break;
  }
  return command.what + " did not answer within " + std::to_string(command.limit.count()) +
         " s: " + FileTail(command.logPath, command.logTail);
}

std::optional<int> RunToEnd(const std::vector<std::string>& args, const std::string& outPath,
                            const std::optional<std::vector<std::string>>& env) {
  ServerProcess p;
  if (!p.Spawn(args, outPath, env)) return std::nullopt;
  // Wait clears the id, so the destructor of `p` finds nothing to stop.
  return p.Wait();
}

}  // namespace zelvora::testsupport
