#include "internal/collectors/postgres/cancel.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "internal/platform/cancel/bounds.h"

namespace zelvora::collectors::postgres {
namespace {

using namespace std::chrono_literals;

// Runs in the child after fork(): other threads of the agent do not exist
// here and any lock they held stays held, so only async-signal-safe calls
// follow, which libpq promises of PQcancel.
[[noreturn]] void SendCancel(PGcancel* cancel, int highestFd) {
  // Copies of the agent's descriptors (its connections, its listening and
  // wake-up descriptors) must not live on in this process; PQcancel opens
  // the one socket it needs itself.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd <= highestFd; fd++) ::close(fd);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // A peer that has already closed must not kill the request with SIGPIPE;
  // the signals that end it take their default action, whatever the agent
  // installed, and none stays blocked from the forking thread's mask.
  ::sigaction(SIGPIPE, &ign, nullptr);
  for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The request's own limit, kept even if the agent is gone.
  ::alarm(static_cast<unsigned>(bounds::kCancelChildLimit.count()));
  char err[256];
  int sent = PQcancel(cancel, err, sizeof err);
  ::_exit(sent ? 0 : 1);
}

}  // namespace

void CancelHelper::Start(pg_cancel* cancel) {
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> owned(cancel, PQfreeCancel);
  std::lock_guard lock(mu_);
  ReapLocked(false);
  if (closed_ || child_ > 0) return;
  // Taken before fork: getrlimit is not on the list of calls safe in the child.
  rlimit files{};
  int highestFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1
                      : 65535;
  pid_t pid = ::fork();
  if (pid == 0) SendCancel(cancel, highestFd);
  // Without a process the statement simply runs to its end on the server.
  if (pid < 0) return;
  child_ = pid;
  childStarted_ = std::chrono::steady_clock::now();
  childUntil_ = childStarted_ + bounds::kCancelChildLimit;
}

void CancelHelper::ReapLocked(bool block) {
  if (child_ <= 0) return;
  if (!block && std::chrono::steady_clock::now() >= childUntil_) {
    // Its alarm should have ended it already; make sure.
    block = true;
  }
  if (block) ::kill(child_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Ended and collected, or already collected by someone else (ECHILD).
  if (r == child_ || r < 0) child_ = -1;
}

void CancelHelper::Reap() {
  std::lock_guard lock(mu_);
  ReapLocked(false);
}

bool CancelHelper::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = 1ms;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      ReapLocked(false);
      if (child_ <= 0) return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, 50ms);
  }
}

void CancelHelper::Close(std::chrono::milliseconds limit) {
  auto grace = std::chrono::steady_clock::duration::zero();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ReapLocked(false);
    // The grace counts from the request's start: one that has been under way
    // for a while (the final delivery ran meanwhile) has had its chance.
    if (child_ > 0) grace = childStarted_ + limit - std::chrono::steady_clock::now();
  }
  if (grace > grace.zero()) (void)WaitIdle(std::chrono::ceil<std::chrono::milliseconds>(grace));
  std::lock_guard lock(mu_);
  ReapLocked(true);
}

}  // namespace zelvora::collectors::postgres
