#include "cmd/agent/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace zelvora {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void Ignore(int sig) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(sig, &ignore, nullptr);
}

}  // namespace

void IgnoreBrokenPipe() { Ignore(SIGPIPE); }

void IgnoreUnusedSignals() {
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) Ignore(sig);
}

void BlockWatchedSignals() {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(cancel::Token token, std::function<void()> onHangup) : onHangup_(std::move(onHangup)) {
  sigset_t set = WatchedSignals();
  signalFD_ = signalfd(-1, &set, SFD_CLOEXEC);
  stopFD_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, token] { Loop(token); });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  (void)!::write(stopFD_, &one, sizeof one);
  // Joining before the closes keeps Loop from polling a descriptor number already closed or
  // reused.
  thread_.join();
  if (signalFD_ >= 0) ::close(signalFD_);
  if (stopFD_ >= 0) ::close(stopFD_);
}

void SignalWatcher::Loop(cancel::Token token) {
  pollfd fds[2] = {{signalFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signalFD_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGHUP) {
        if (onHangup_) onHangup_();
      } else {
        token.Cancel();
      }
    }
  }
}

}  // namespace zelvora
