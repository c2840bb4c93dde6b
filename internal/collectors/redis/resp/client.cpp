#include "internal/collectors/redis/resp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "internal/collectors/redis/resp/conn.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/ascii.h"

#ifndef ZELVORA_VERSION
#define ZELVORA_VERSION "0"
#endif

namespace zelvora::resp {
namespace {

constexpr std::string_view kLibName = "zelvora-resp";
constexpr std::string_view kLibVersion = ZELVORA_VERSION;

Clock::time_point LimitFrom(Clock::time_point start, Duration d) {
  return d > Duration::zero() ? cancel::SaturatingAdd(start, d) : Clock::time_point::max();
}

// Transient failures worth another attempt: the transport, a step's limit,
// and the server's own "try again later" answers.
bool Retryable(const Error& f) {
  switch (f.kind) {
    case ErrorKind::kUnavailable:
    case ErrorKind::kTimeout:
      return true;
    case ErrorKind::kRefused: {
      const std::string& s = f.message;
      if (s == "ERR max number of clients reached") return true;
      for (std::string_view prefix : {"LOADING ", "READONLY ", "MASTERDOWN ", "CLUSTERDOWN ", "TRYAGAIN "}) {
        if (s.starts_with(prefix)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// An error reply whose code says the server refuses this client's login:
// the credentials are wrong, or it insists on some.
bool RefusesTheLogin(std::string_view reply) {
  return reply.starts_with("WRONGPASS ") || reply.starts_with("NOAUTH ");
}

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opt(std::move(o)), rng(std::random_device{}()) {
    ep.unixSocket = opt.unixSocket;
    ep.host = opt.host;
    ep.port = opt.port;
    ep.path = opt.path;
    ep.serverName = opt.serverName;
    protocolText = std::to_string(opt.protocol);
    dbText = std::to_string(opt.db);
  }

  ~Impl() {
    if (tls != nullptr) FreeTLSContext(tls);
  }

  // Each of these that can fail sets `step` to the command it was
  // exchanging ("HELLO", "SELECT 2"), or clears it for a failure that names
  // its own step (a dial, a TLS handshake); Do puts it before the
  // reason of the attempt it returns.
  Result<Reply> Attempt(const cancel::Token& token, std::string_view request, std::string_view command, Expect expect,
                        std::string& step);
  // The kept connection when it is still fit for use, else a new one.
  Result<std::unique_ptr<Conn>> TakeConn(const cancel::Token& token, std::string& step);
  // Whether a kept connection may serve another command.
  bool Usable(const Conn& c, Clock::time_point now) const;
  // Keeps `c` for the next command, or closes it when one is kept already.
  void KeepConn(std::unique_ptr<Conn> c);
  void DropConn(std::unique_ptr<Conn> c);
  Result<std::unique_ptr<Conn>> NewConn(const cancel::Token& token, std::string& step);
  Result<void> SetUp(Conn& c, const cancel::Token& token, std::string& step);
  // Whether a plain TCP connection whose greeting failed with `failed` was
  // made to a server that speaks only TLS.
  bool SpeaksOnlyTLS(const Conn& c, const Error& failed, const cancel::Token& token);
  // `expect` applies to every reply of the batch. With an error reply that
  // is not ignored, `failedAt` (when given) tells which reply of the batch
  // was the first one.
  Result<Reply> RoundTrip(Conn& c, std::string_view request, int replies, bool ignoreErrorReplies,
                           const cancel::Token& token, Expect expect = Expect::kAny, int* failedAt = nullptr);
  Result<SSL_CTX*> TLSContext();
  Duration Backoff(int retry);
  void Diag(const char* file, int line, std::string_view message);

  Options opt;
  Endpoint ep;
  std::string protocolText;
  std::string dbText;
  // Cancelled by Close: every command's token follows it, so closing ends
  // every wait at once.
  cancel::Token life = cancel::Token::Root();
  Resolver resolver;

  std::mutex tlsMu;
  SSL_CTX* tls = nullptr;  // guarded by tlsMu; made at the first TLS dial

  mutable std::mutex mu;
  bool closed = false;          // guarded by mu
  int open = 0;                 // guarded by mu: connections open or being opened
  uint64_t opened = 0;          // guarded by mu
  std::unique_ptr<Conn> idle;   // guarded by mu: the connection kept between commands

  std::mutex rngMu;
  std::mt19937_64 rng;  // guarded by rngMu
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::unique_ptr<Conn> idle;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    idle = std::move(impl_->idle);
    if (idle) impl_->open--;
  }
  impl_->life.Cancel();
  idle.reset();
  impl_->resolver.Close();
}

ConnStats Client::Stats() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->open, impl_->idle ? 1 : 0, impl_->opened};
}

Result<Reply> Client::Do(const cancel::Token& token, std::span<const std::string_view> args, Expect expect) {
  std::string request;
  AppendCommand(request, args);
  // The command's own token ends with the caller's (its deadline included)
  // and when the client is closed, so every wait below watches one token.
  const cancel::Token call = cancel::Token::Child(token);
  auto onClose = impl_->life.OnCancel([call] { call.Cancel(); });
  std::optional<Error> last;
  std::string step, lastStep;
  // The command's name as a reason shows it.
  const std::string command = text::ToUpperASCII(args.empty() ? std::string_view() : args[0]);
  const int64_t attempts = int64_t{std::max(impl_->opt.maxRetries, 0)} + 1;
  for (int64_t attempt = 0; attempt < attempts; attempt++) {
    if (attempt > 0) {
      Duration pause = impl_->Backoff(static_cast<int>(std::min<int64_t>(attempt - 1, 64)));
      if (pause > Duration::zero() && call.WaitFor(pause)) break;
    }
    // Once the token has ended no new attempt begins.
    if (call.Cancelled()) break;
    auto r = impl_->Attempt(call, request, command, expect, step);
    if (r) return std::move(*r);
    last = std::move(r.error());
    lastStep = step;
    if (!Retryable(*last)) break;
  }
  if (impl_->life.Cancelled()) return Err("redis: client is closed");
  if (!last) return Err(ErrorKind::kCancelled, call.Reason());
  // Only now: the repeats above read the server's own words.
  if (last->kind == ErrorKind::kRefused && RefusesTheLogin(last->message)) lastStep = "authentication refused";
  if (!lastStep.empty()) last->message = lastStep + ": " + last->message;
  return tl::unexpected(std::move(*last));
}

Duration Client::Impl::Backoff(int retry) {
  Duration lo = opt.minRetryBackoff;
  Duration hi = opt.maxRetryBackoff;
  if (lo <= Duration::zero() || hi <= Duration::zero()) return Duration::zero();
  // The upper end doubles with each repeat, up to the longest pause.
  Duration top = lo;
  for (int i = 0; i < retry && top < hi; i++) top = top > hi / 2 ? hi : top * 2;
  top = std::min(top, hi);
  if (top <= lo) return top;
  std::lock_guard lock(rngMu);
  std::uniform_int_distribution<Duration::rep> pick(lo.count(), top.count());
  return Duration(pick(rng));
}

Result<Reply> Client::Impl::Attempt(const cancel::Token& token, std::string_view request, std::string_view command,
                                    Expect expect, std::string& step) {
  step.clear();
  auto got = TakeConn(token, step);
  ZELVORA_TRY(got);
  std::unique_ptr<Conn> c = std::move(*got);
  step = command;
  auto reply = RoundTrip(*c, request, 1, false, token, expect);
  // An error reply leaves the connection in step; any other failure may not.
  if (!reply && reply.error().kind != ErrorKind::kRefused) {
    DropConn(std::move(c));
  } else {
    KeepConn(std::move(c));
  }
  return reply;
}

bool Client::Impl::Usable(const Conn& c, Clock::time_point now) const {
  if (opt.connMaxIdleTime > Duration::zero() && now - c.usedAt >= opt.connMaxIdleTime) return false;
  if (opt.connMaxLifetime > Duration::zero() && now - c.created >= opt.connMaxLifetime) return false;
  return c.LooksAlive();
}

Result<std::unique_ptr<Conn>> Client::Impl::TakeConn(const cancel::Token& token, std::string& step) {
  std::unique_ptr<Conn> kept;
  {
    std::lock_guard lock(mu);
    if (closed) return Err(ErrorKind::kOther, "redis: client is closed");
    kept = std::move(idle);
  }
  if (kept && Usable(*kept, Clock::now())) return kept;
  if (kept) DropConn(std::move(kept));  // too old, idle too long, or closed by the server
  if (token.Cancelled()) return Err(ErrorKind::kCancelled, token.Reason());
  {
    std::lock_guard lock(mu);
    open++;
  }
  auto c = NewConn(token, step);
  std::lock_guard lock(mu);
  if (!c) {
    open--;
    return c;
  }
  opened++;
  return c;
}

void Client::Impl::KeepConn(std::unique_ptr<Conn> c) {
  if (c->HasUnreadData()) {
    Diag(__FILE__, __LINE__, "Conn has unread data");
    DropConn(std::move(c));
    return;
  }
  std::unique_lock lock(mu);
  if (closed || opt.maxIdleConns < 0 || idle != nullptr) {
    open--;
    lock.unlock();
    return;  // `c` closes here, outside the lock
  }
  c->usedAt = Clock::now();
  idle = std::move(c);
}

void Client::Impl::DropConn(std::unique_ptr<Conn> c) {
  c.reset();
  std::lock_guard lock(mu);
  open--;
}

Result<SSL_CTX*> Client::Impl::TLSContext() {
  std::lock_guard lock(tlsMu);
  if (tls == nullptr) {
    std::string error;
    tls = NewTLSContext(error);
    if (tls == nullptr) return Err(ErrorKind::kUnavailable, error);
  }
  return tls;
}

Result<std::unique_ptr<Conn>> Client::Impl::NewConn(const cancel::Token& token, std::string& step) {
  Endpoint e = ep;
  if (opt.tls && !opt.unixSocket) {
    auto ctx = TLSContext();
    ZELVORA_TRY(ctx);
    e.tls = *ctx;
  }
  auto c = Conn::Dial(e, LimitFrom(Clock::now(), opt.dialTimeout), token, resolver);
  if (!c) return c;
  ZELVORA_TRY(SetUp(**c, token, step));
  return c;
}

Result<Reply> Client::Impl::RoundTrip(Conn& c, std::string_view request, int replies, bool ignoreErrorReplies,
                                       const cancel::Token& token, Expect expect, int* failedAt) {
  ZELVORA_TRY(c.Write(request, LimitFrom(Clock::now(), opt.writeTimeout), token));
  Result<Reply> last = Reply{};
  std::optional<Error> firstError;
  for (int i = 0; i < replies; i++) {
    last = c.Read(LimitFrom(Clock::now(), opt.readTimeout), token, expect);
    if (!last) return last;
    if (last->type == Type::kError && !ignoreErrorReplies && !firstError) {
      firstError = Error{last->str, ErrorKind::kRefused};
      if (failedAt) *failedAt = i;
    }
  }
  // Every reply of a batch is read, so the connection stays in step.
  if (firstError) return tl::unexpected<Error>(*firstError);
  return last;
}

bool Client::Impl::SpeaksOnlyTLS(const Conn& c, const Error& failed, const cancel::Token& token) {
  if (opt.tls || opt.unixSocket) return false;
  if (c.SentTLSRecord()) return true;
  // A TLS server drops a plain greeting without a word; so does little
  // else, but a server that went away at that moment does too, so the port
  // is asked in TLS before it is called one.
  if (!c.SentNothing() || failed.kind != ErrorKind::kUnavailable) return false;
  auto ctx = TLSContext();
  if (!ctx) return false;
  return Conn::AnswersTLS(ep, *ctx, LimitFrom(Clock::now(), opt.dialTimeout), token, resolver);
}

Result<void> Client::Impl::SetUp(Conn& c, const cancel::Token& token, std::string& step) {
  std::string request;
  bool withPassword = !opt.password.empty();
  if (withPassword) {
    std::string_view user = opt.username.empty() ? std::string_view("default") : std::string_view(opt.username);
    const std::string_view hello[] = {"hello", protocolText, "auth", user, opt.password};
    AppendCommand(request, hello);
  } else {
    const std::string_view hello[] = {"hello", protocolText};
    AppendCommand(request, hello);
  }
  // An error reply means a server without HELLO (or without this protocol
  // version): carry on in its default protocol and authenticate apart.
  step = "HELLO";
  auto greeting = RoundTrip(c, request, 1, true, token);
  if (!greeting && SpeaksOnlyTLS(c, greeting.error(), token)) {
    return Err(ErrorKind::kOther, "the server expects TLS: use rediss://");
  }
  ZELVORA_TRY(greeting);
  bool greeted = greeting->type != Type::kError;

  request.clear();
  int batch = 0;
  // What each command of the batch is called in a reason; never its
  // arguments beyond the database number, since AUTH's carry the password.
  std::vector<std::string> names;
  if (!greeted && withPassword) {
    if (opt.username.empty()) {
      const std::string_view auth[] = {"auth", opt.password};
      AppendCommand(request, auth);
    } else {
      const std::string_view auth[] = {"auth", opt.username, opt.password};
      AppendCommand(request, auth);
    }
    names.emplace_back("AUTH");
    batch++;
  }
  if (opt.db > 0) {
    const std::string_view select[] = {"select", dbText};
    AppendCommand(request, select);
    names.push_back("SELECT " + dbText);
    batch++;
  }
  if (!opt.clientName.empty()) {
    const std::string_view setname[] = {"client", "setname", opt.clientName};
    AppendCommand(request, setname);
    names.emplace_back("CLIENT SETNAME");
    batch++;
  }
  if (batch > 0) {
    step.clear();
    for (const auto& n : names) step += (step.empty() ? "" : ", ") + n;
    int failedAt = -1;
    auto answered = RoundTrip(c, request, batch, false, token, Expect::kAny, &failedAt);
    if (!answered && failedAt >= 0) {
      // Any refusal of AUTH is one of the login, whatever the server's words.
      const std::string& refused = names[static_cast<size_t>(failedAt)];
      step = refused == "AUTH" ? "authentication refused" : refused;
    }
    ZELVORA_TRY(answered);
  }

  // Older servers do not know CLIENT SETINFO; only the transport matters here.
  request.clear();
  const std::string_view libName[] = {"client", "setinfo", "LIB-NAME", kLibName};
  const std::string_view libVersion[] = {"client", "setinfo", "LIB-VER", kLibVersion};
  AppendCommand(request, libName);
  AppendCommand(request, libVersion);
  step = "CLIENT SETINFO";
  ZELVORA_TRY(RoundTrip(c, request, 2, true, token));
  return {};
}

void Client::Impl::Diag(const char* file, int line, std::string_view message) {
  std::string text = log::SourceLine("redis: ", std::time(nullptr), file, line, message);
  if (opt.diagnostics) {
    opt.diagnostics(text);
  } else {
    log::WriteStderr(text);
  }
}

}  // namespace zelvora::resp
