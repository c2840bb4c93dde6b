/*
 * Plays the server end of Redis connections for tests, with one thread accepting and one thread
 * per connection reading, recording and answering. Bytes received gather in a per-connection
 * buffer, whole commands are parsed off its front, and the script picks the reply. One mutex
 * guards the script, the record and the socket list; blocking waits and sends happen outside it.
 * Shutdown rests on an eventfd that is written once and never read, so it stays readable and wakes
 * every connection's thread.
 */
#include "internal/collectors/redis/resp/fake_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/collectors/redis/resp/reply.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/number.h"

namespace zelvora::resp::fake {
namespace {

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test process; the rest of the data is then
// dropped.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The same three pairs go out as a map of 3 in RESP3 and as a flat array of 6 in RESP2; the last
// value, the protocol number, is added here.
std::string HelloReply(int protocol) {
  constexpr std::string_view items =
      "$6\r\nserver\r\n$5\r\nredis\r\n$7\r\nversion\r\n$6\r\n7.0.15\r\n$5\r\nproto\r\n";
  if (protocol == 3) return fmt::format("%3\r\n{}:3\r\n", items);
  return fmt::format("*6\r\n{}:2\r\n", items);
}

}  // namespace

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || listener_.Port() == 0) {
    std::perror("fake redis server");
    std::abort();
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor must be joined before the threads are taken, since it is what adds to `threads_`.
  // They are joined without the lock because each takes it on its way out.
  listener_.Shutdown();
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(wakeFd_);
}

void FakeServer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<Received> FakeServer::Commands() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Received> FakeServer::CommandsNamed(const std::string& name) const {
  std::vector<Received> out;
  for (auto& r : Commands()) {
    if (!r.args.empty() && text::EqualFoldASCII(r.args[0], name)) out.push_back(r);
  }
  return out;
}

size_t FakeServer::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FakeServer::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void FakeServer::AcceptLoop() {
  for (;;) {
    int fd = listener_.Accept();
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through `fds_` would miss its shutdown, so
    // it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    size_t id = ++accepted_;
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void FakeServer::Serve(int fd, size_t id) {
  std::string buf;
  int protocol = 2;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so shutdown wins over bytes still waiting.
    if (fds[1].revents != 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    Script now;
    {
      std::lock_guard lock(mu_);
      now = script_;
    }
    if (now.hangUp) break;
    if (now.tlsOnly) {
      // A handshake failure alert (level 2, description 40).
      if (buf[0] == '\x16') SendAll(fd, std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
      break;
    }
    while (now.inlineCommands && !buf.empty() && buf[0] != '*') {
      const size_t line = buf.find('\n');
      // With no NUL, find gives npos, which is never below `line`. In "GET\0x\n" the NUL at 3
      // comes before the newline at 5, so the bytes stay unread.
      if (line == std::string::npos || buf.find('\0') < line) break;
      {
        std::lock_guard lock(mu_);
        received_.push_back({id, {buf.substr(0, line)}});
      }
      buf.erase(0, line + 1);
      SendAll(fd, "-ERR unknown command\r\n");
    }
    // One read may hold several commands or part of one; an incomplete tail stays in `buf` for the
    // next read.
    for (;;) {
      Reply command;
      ParseResult r = Parse(buf, command);
      if (r.status != ParseStatus::kComplete) break;
      buf.erase(0, r.used);
      Received rec{id, {}};
      for (auto& e : command.elems) rec.args.push_back(e.str);
      bool silent;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        // Recorded before the delay and the answer, so a silent server's commands show up too.
        received_.push_back(rec);
        silent = script_.silent;
        delay = script_.delay;
      }
      if (delay.count() > 0) {
        // Slow, but never slower than the server's own shutdown (the read
        // loop above sees it next and ends).
        pollfd wake{wakeFd_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(delay.count())) > 0) break;
      }
      if (!silent) SendAll(fd, Answer(rec.args, protocol));
    }
  }
  // Removal and close share one lock, so nobody can shut down a descriptor number already reused
  // elsewhere.
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

std::string FakeServer::Answer(const std::vector<std::string>& args, int& protocol) {
  Script s;
  {
    std::lock_guard lock(mu_);
    s = script_;
  }
  std::string name = args.empty() ? "" : text::ToLowerASCII(args[0]);
  if (name == "hello") {
    if (!s.helloRaw.empty()) return s.helloRaw;
    if (s.refuseHello) return "-ERR unknown command 'HELLO'\r\n";
    // HELLO without a version selects 2; one that is not a number becomes 0 and is refused. The
    // choice lasts for the connection and shapes later INFO replies.
    int64_t wanted = args.size() > 1 ? text::ParseInt64(args[1]).value_or(0) : 2;
    if (wanted != 2 && wanted != 3) return "-NOPROTO sorry, this protocol version is not supported.\r\n";
    protocol = static_cast<int>(wanted);
    return HelloReply(protocol);
  }
  if (name == "auth" || name == "select") return "+OK\r\n";
  if (name == "client" && args.size() > 1 && text::EqualFoldASCII(args[1], "setname")) return "+OK\r\n";
  if (name == "client") return "-ERR unknown subcommand 'setinfo'. Try CLIENT HELP.\r\n";
  if (name == "info") {
    if (!s.infoRaw.empty()) return s.infoRaw;
    if (!s.infoError.empty()) return fmt::format("-{}\r\n", s.infoError) + s.afterInfo;
    // The announced length includes the "txt:" prefix: 10 bytes of info go out as "=14".
    if (protocol == 3) return fmt::format("={}\r\ntxt:{}\r\n", s.info.size() + 4, s.info) + s.afterInfo;
    return fmt::format("${}\r\n{}\r\n", s.info.size(), s.info) + s.afterInfo;
  }
  return fmt::format("-ERR unknown command '{}'\r\n", name);
}

}  // namespace zelvora::resp::fake
