#include "internal/collectors/redis/resp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/platform/cancel/wait.h"
#include "internal/platform/net/address.h"
#include "internal/platform/text/errno_text.h"

namespace zelvora::resp {
namespace {

constexpr size_t kChunk = 16 * 1024;
// Keep-alive probes on idle TCP connections, so a peer that vanished without
// a word is noticed even when no command is pending.
constexpr int kKeepAliveSeconds = 5 * 60;

// A step's own limit is a transient failure worth another attempt; the end
// of the token ends the command.
tl::unexpected<Error> StepFailure(cancel::Wait w, const cancel::Token& token, std::string_view what) {
  switch (w) {
    case cancel::Wait::kTimeout:
      return Err(ErrorKind::kTimeout, fmt::format("{}: i/o timeout", what));
    case cancel::Wait::kDeadline:
    case cancel::Wait::kCancelled:
      return Err(ErrorKind::kCancelled, fmt::format("{}: {}", what, cancel::WaitText(w, token)));
    default:
      return Err(ErrorKind::kUnavailable, fmt::format("{}: {}", what, text::LowerReason(errno)));
  }
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void SetOption(int fd, int level, int name, int value) {
  // Best effort: a socket without these options still works.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

std::string TLSErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unexpected end of the connection";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The authorities a certificate is checked against, as a reason names them:
// OpenSSL's default paths, which its variables may point elsewhere.
std::string TrustedAuthorities() {
  for (const char* var : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return fmt::format("{} ({})", v, var);
  }
  return "the system's certificate authorities";
}

// The extension that pads a ClientHello. The type is one of the values
// servers must ignore (reserved so that clients exercise exactly that).
constexpr unsigned int kPaddingExtension = 0x0a0a;
constexpr size_t kRecordHeader = 5;
// A plain Redis reads bytes that do not start a request as an inline
// command, up to the first newline, and stops looking at a NUL; a
// ClientHello holds a NUL from its seventh byte on. A hello record whose
// length is 0x??0a (not below 256) puts a newline in the fifth byte, before
// any NUL, so a plain server answers it at once ("-ERR unknown command")
// instead of waiting for the rest of a line that never comes.
constexpr size_t kNewlineLengthByte = 0x0a;
const unsigned char kPadding[512] = {};

// The padding a session was given (SSL app data holds the length).
int AddPadding(SSL* s, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
               void*) {
  *out = kPadding;
  *outlen = reinterpret_cast<uintptr_t>(SSL_get_app_data(s));
  return 1;
}

// How many padding bytes make a hello record of `body` bytes (its padding
// extension empty) end in a newline byte.
size_t PaddingFor(size_t body) {
  size_t n = (kNewlineLengthByte + 256 - body % 256) % 256;
  if (body + n < 256) n += 256;
  return n;
}

// A TLS record starts with its content type (change_cipher_spec 20 to
// heartbeat 24) and the major version 3.
bool StartsLikeTLSRecord(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto type = static_cast<unsigned char>(bytes[0]);
  if (type < 20 || type > 24) return false;
  return bytes.size() < 2 || bytes[1] == '\x03';
}

}  // namespace

SSL_CTX* NewTLSContext(std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = "tls: " + TLSErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Without any trusted authority every handshake fails its check, which is
  // the safe outcome; there is nothing else to report here.
  (void)SSL_CTX_set_default_verify_paths(ctx);
  if (SSL_CTX_add_custom_ext(ctx, kPaddingExtension, SSL_EXT_CLIENT_HELLO, AddPadding, nullptr, nullptr, nullptr,
                             nullptr) != 1) {
    error = "tls: " + TLSErrorText();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void FreeTLSContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Dial(const Endpoint& ep, Clock::time_point until, const cancel::Token& token,
                                          Resolver& resolver) {
  if (token.Cancelled()) return Err(ErrorKind::kCancelled, token.Reason());
  if (ep.unixSocket) {
    std::string what = fmt::format("dial unix {}", ep.path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (ep.path.size() >= sizeof sa.sun_path) return Err(ErrorKind::kUnavailable, what + ": socket path too long");
    std::memcpy(sa.sun_path, ep.path.data(), ep.path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(ErrorKind::kUnavailable, fmt::format("{}: {}", what, text::LowerReason(errno)));
    std::unique_ptr<Conn> c(new Conn(fd));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // A Unix connect completes or fails at once; EAGAIN means a full backlog.
      return Err(ErrorKind::kUnavailable, fmt::format("{}: connect: {}", what, text::LowerReason(errno)));
    }
    c->created = c->usedAt = Clock::now();
    return c;
  }

  std::string what = fmt::format("dial tcp {}", JoinHostPort(ep.host, ep.port));
  auto addrs = resolver.Resolve(ep.host, ep.port, token, until);
  if (!addrs) {
    const net::LookupError& e = addrs.error();
    switch (e.kind) {
      case net::LookupFail::kTimeout:
        return Err(ErrorKind::kTimeout, fmt::format("{}: {}", what, e.message));
      case net::LookupFail::kCancelled:
      case net::LookupFail::kDeadline:
        return Err(ErrorKind::kCancelled, fmt::format("{}: lookup {}: {}", what, ep.host, token.Reason()));
      case net::LookupFail::kNotFound:
      case net::LookupFail::kSystem:
        break;
    }
    return Err(ErrorKind::kUnavailable, fmt::format("{}: {}", what, e.message));
  }

  std::unique_ptr<Conn> c;
  Error first{"", ErrorKind::kUnavailable};
  for (const auto& a : *addrs) {
    const sockaddr* sa = a.Sockaddr();
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (first.message.empty()) {
        first = Error{fmt::format("{}: {}", what, text::LowerReason(errno)), ErrorKind::kUnavailable};
      }
      continue;
    }
    std::unique_ptr<Conn> attempt(new Conn(fd));
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
    int rc = ::connect(fd, sa, static_cast<socklen_t>(a.bytes.size()));
    if (rc != 0 && errno == EINPROGRESS) {
      cancel::Wait w = cancel::WaitFd(fd, POLLOUT, token, until);
      if (w != cancel::Wait::kReady) {
        // Out of time or cancelled: the remaining addresses would fare no better.
        auto f = StepFailure(w, token, what);
        return first.message.empty() ? f : tl::unexpected<Error>(first);
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      if (first.message.empty()) {
        first = Error{fmt::format("{}: connect: {}", what, text::LowerReason(errno)), ErrorKind::kUnavailable};
      }
      continue;
    }
    c = std::move(attempt);
    break;
  }
  if (!c) return tl::unexpected<Error>(first);
  c->created = c->usedAt = Clock::now();
  if (ep.tls != nullptr) {
    if (auto hs = c->Handshake(ep, until, token); !hs) {
      return Err(hs.error().kind, fmt::format("TLS handshake with {}: {}", JoinHostPort(ep.host, ep.port),
                                              hs.error().message));
    }
  }
  return c;
}

Conn::~Conn() {
  // No close_notify and no command: closing is immediate by design.
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

// A client session on memory BIOs for `ep`, its hello padded by `padding`
// bytes, owned by the caller; the reason when OpenSSL refuses one. Memory
// BIOs keep every socket operation ours: poll-bounded, and sends that
// cannot raise SIGPIPE.
Result<SSL*> Conn::NewSession(const Endpoint& ep, size_t padding) {
  SSL* ssl = SSL_new(ep.tls);
  if (ssl == nullptr) return Err(ErrorKind::kUnavailable, TLSErrorText());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return Err(ErrorKind::kUnavailable, TLSErrorText());
  }
  SSL_set_bio(ssl, in, out);
  SSL_set_app_data(ssl, reinterpret_cast<void*>(static_cast<uintptr_t>(padding)));
  SSL_set_connect_state(ssl);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  bool named = false;
  if (net::ParseIP(ep.serverName)) {
    // Server names may not be addresses; the certificate must list the address itself.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.serverName.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, ep.serverName.c_str()) == 1 && SSL_set1_host(ssl, ep.serverName.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (!named) {
    std::string why = TLSErrorText();
    SSL_free(ssl);
    return Err(ErrorKind::kUnavailable, std::move(why));
  }
  return ssl;
}

Result<void> Conn::Handshake(const Endpoint& ep, Clock::time_point until, const cancel::Token& token) {
  // The hello's size is the same for every session of one context and
  // server name, so a session never sent measures it.
  size_t padding = 0;
  {
    auto dry = NewSession(ep, 0);
    ZELVORA_TRY(dry);
    (void)SSL_do_handshake(*dry);
    const size_t bytes = BIO_ctrl_pending(SSL_get_wbio(*dry));
    SSL_free(*dry);
    if (bytes > kRecordHeader) padding = PaddingFor(bytes - kRecordHeader);
  }
  auto session = NewSession(ep, padding);
  ZELVORA_TRY(session);
  ssl_ = *session;

  char raw[kChunk];
  bool answered = false;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (auto ok = FlushTLS(until, token); !ok) return ok;
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return Err(ErrorKind::kUnavailable,
                   fmt::format("certificate verification of \"{}\" against {} failed: {}", ep.serverName,
                               TrustedAuthorities(), X509_verify_cert_error_string(verify)));
      }
      return Err(ErrorKind::kUnavailable, TLSErrorText());
    }
    auto n = RecvSome(raw, sizeof raw, until, token);
    ZELVORA_TRY(n);
    if (!answered) {
      answered = true;
      // Another try would get the same answer.
      if (!StartsLikeTLSRecord(std::string_view(raw, *n))) return Err(ErrorKind::kOther, "the server does not speak TLS");
    }
    BIO_write(SSL_get_rbio(ssl_), raw, static_cast<int>(*n));
  }
}

bool Conn::AnswersTLS(const Endpoint& ep, SSL_CTX* tls, Clock::time_point until, const cancel::Token& token,
                      Resolver& resolver) {
  Endpoint plain = ep;
  plain.tls = nullptr;
  auto c = Dial(plain, until, token, resolver);
  if (!c) return false;
  Endpoint secured = ep;
  secured.tls = tls;
  // Only the answer's first bytes count: no certificate is checked.
  if (secured.serverName.empty()) secured.serverName = ep.host;
  auto session = NewSession(secured, 0);
  if (!session) return false;
  Conn& conn = **c;
  conn.ssl_ = *session;
  ERR_clear_error();
  (void)SSL_do_handshake(conn.ssl_);
  if (!conn.FlushTLS(until, token)) return false;
  char raw[kRecordHeader];
  auto n = conn.RecvSome(raw, sizeof raw, until, token);
  return n && StartsLikeTLSRecord(std::string_view(raw, *n));
}

bool Conn::SentTLSRecord() const {
  return off_ == 0 && StartsLikeTLSRecord(std::string_view(buf_.data(), std::min<size_t>(buf_.size(), 2)));
}

Result<void> Conn::FlushTLS(Clock::time_point until, const cancel::Token& token) {
  BIO* out = SSL_get_wbio(ssl_);
  while (BIO_ctrl_pending(out) > 0) {
    scratch_.resize(std::min<size_t>(BIO_ctrl_pending(out), kChunk));
    int n = BIO_read(out, scratch_.data(), static_cast<int>(scratch_.size()));
    if (n <= 0) break;
    if (auto ok = SendAll(std::string_view(scratch_.data(), static_cast<size_t>(n)), until, token); !ok) return ok;
  }
  return {};
}

Result<size_t> Conn::RecvSome(char* buf, size_t cap, Clock::time_point until, const cancel::Token& token) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Err(ErrorKind::kUnavailable, "EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(ErrorKind::kUnavailable, "read: " + text::LowerReason(errno));
    auto w = cancel::WaitFd(fd_, POLLIN, token, until);
    if (w != cancel::Wait::kReady) return StepFailure(w, token, "read");
  }
}

Result<void> Conn::SendAll(std::string_view data, Clock::time_point until, const cancel::Token& token) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Err(ErrorKind::kUnavailable, "write: " + text::LowerReason(errno));
    auto w = cancel::WaitFd(fd_, POLLOUT, token, until);
    if (w != cancel::Wait::kReady) return StepFailure(w, token, "write");
  }
  return {};
}

Result<void> Conn::Write(std::string_view data, Clock::time_point until, const cancel::Token& token) {
  if (ssl_ == nullptr) return SendAll(data, until, token);
  ERR_clear_error();
  // A memory BIO takes the whole record at once, so SSL_write cannot stop half-way.
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
    return Err(ErrorKind::kUnavailable, "tls write: " + TLSErrorText());
  }
  return FlushTLS(until, token);
}

Result<void> Conn::Fill(Clock::time_point until, const cancel::Token& token) {
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  char chunk[kChunk];
  if (ssl_ == nullptr) {
    auto n = RecvSome(chunk, sizeof chunk, until, token);
    ZELVORA_TRY(n);
    buf_.append(chunk, *n);
    received_ = true;
    return {};
  }
  char raw[kChunk];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      received_ = true;
      return {};
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return Err(ErrorKind::kUnavailable, "EOF");
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Err(ErrorKind::kUnavailable, "tls read: " + TLSErrorText());
    // The engine may have something to say first (a key update, an alert).
    if (auto ok = FlushTLS(until, token); !ok) return ok;
    if (e == SSL_ERROR_WANT_WRITE) continue;
    auto got = RecvSome(raw, sizeof raw, until, token);
    ZELVORA_TRY(got);
    BIO_write(SSL_get_rbio(ssl_), raw, static_cast<int>(*got));
  }
}

Result<Reply> Conn::Read(Clock::time_point until, const cancel::Token& token, Expect expect) {
  Reply reply;
  for (;;) {
    std::string_view avail(buf_.data() + off_, buf_.size() - off_);
    ParseResult r = Parse(avail, reply, expect);
    if (r.status == ParseStatus::kMalformed) return Err(ErrorKind::kOther, "unreadable answer: " + r.error);
    if (r.status == ParseStatus::kComplete) {
      off_ += r.used;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      if (reply.type == Type::kPush) continue;
      return reply;
    }
    if (r.want > kMaxReplyBytes) {
      return Err(ErrorKind::kOther, fmt::format("unreadable answer: reply too large (over {} bytes)", kMaxReplyBytes));
    }
    // Parse again only once the bytes it asked for are there.
    while (buf_.size() - off_ < r.want) {
      ZELVORA_TRY(Fill(until, token));
    }
  }
}

bool Conn::HasUnreadData() const { return off_ < buf_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

bool Conn::LooksAlive() const {
  if (HasUnreadData()) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace zelvora::resp
