// The collector against real Redis servers started here: a plain one (TCP
// and a Unix socket, with a memory limit) and a secured one (password, an
// ACL user, and TLS on a certificate authority made for the run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/collectors/redis/redis.h"
#include "internal/collectors/redis/resp/client.h"
#include "tests/support/captured_output.h"
#include "tests/support/free_port.h"
#include "tests/support/scratch_dir.h"

// Both posix_spawnp calls below pass the environment explicitly, so a child sees the variables the
// test process has at that moment.
extern char** environ;

namespace zelvora::collectors::redis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both passwords go into connection strings without escaping, so they must keep clear of
// characters with a meaning in a URL, such as @, : and /.
constexpr std::string_view kPassword = "Pw-0f-the-default-user";
constexpr std::string_view kAlicePassword = "alice-Secret-9";

// Runs a program to completion with its output discarded; true on status 0.
bool RunCommand(const std::vector<std::string>& argv) {
  // posix_spawnp wants a null-terminated array of mutable pointers. These point into argv's own
  // strings, which outlive the call, so nothing is copied.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirections apply in the child only; the output of the test itself stays where it was.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns the error number and leaves pid unspecified, so there is no child to
  // wait for.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is asked first and such an end
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tries the name in each PATH directory in turn, so that a missing tool is noticed before anything
// is spawned. An unset PATH finds nothing; an empty element, as in a::b, leaves the bare name and
// so means the current directory.
bool OnPath(const std::string& name) {
  std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A port that was free a moment ago (the server binds it right after).
// Whether this host has an IPv6 loopback to test on.
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // The port stays 0, which lets the kernel choose a free one, so a port already in use cannot be
  // mistaken for a missing IPv6 loopback.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One redis-server process, stopped by its PID.
class Server {
 public:
  Server(std::vector<std::string> args, int readyPort) : args_(std::move(args)), readyPort_(readyPort) {}
  ~Server() { Stop(); }

  // Spawns the process, then tries the port every 20 ms for up to 10 s. It may be called again
  // after Stop and reuses the same arguments, which the restart test relies on. After a timeout
  // the child is still held in pid_, so Stop or the destructor ends it.
  bool Start() {
    std::vector<char*> argv;
    for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      // A failed spawn may have left any value here; -1 makes Stop do nothing.
      pid_ = -1;
      return false;
    }
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (CanConnect(readyPort_)) return true;
      int status;
      // Notices a server that exits early, so the full 10 s are not spent on it. The call also
      // reaps the child, after which the system may give its PID to another process, so pid_ is
      // cleared before Stop could signal it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Asks with SIGTERM, allows 5 s, then kills. It returns only once the child is reaped, so the
  // old process no longer holds its port when Start runs again. A second call finds pid_ at -1 and
  // does nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = Clock::now() + 5s;
    int status;
    // With WNOHANG, waitpid returns 0 while the child still runs and its PID once it has ended and
    // been reaped.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait may block; it is needed to reap the
        // child.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  std::vector<std::string> args_;
  int readyPort_;
  // Either -1 or a child not yet reaped, whose PID therefore cannot have passed to another
  // process.
  pid_t pid_ = -1;
};

struct Reading {
  bool hasDB = false;
  uint64_t size = 0;
  double pct = 0;
  double threads = 0;
  std::string why;  // the pass's reason when it failed
};

// Checks a failed pass's reason: it holds `want` and reads as one line.
void ExpectReason(const std::string& why, const std::string& want) {
  EXPECT_NE(why.find(want), std::string::npos) << "wanted: " << want << "\n  got: " << why;
  EXPECT_EQ(why.find_first_of("\n\t"), std::string::npos) << why;
  EXPECT_FALSE(why.empty() || why.back() == ' ') << why;
}

Reading CollectOnce(Collector& c) {
  aggregate::Window w(aggregate::Instant::Now());
  auto st = collectors::CollectInto(c, w);
  auto s = w.Snapshot();
  Reading r;
  if (!st) r.why = st.error().message;
  r.hasDB = s.dbSizeBytes.has_value();
  if (r.hasDB) {
    r.size = *s.dbSizeBytes;
    r.pct = *s.dbConnPct;
    r.threads = *s.dbThreadsRunning;
  }
  return r;
}

class RedisServers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OnPath("redis-server") || !OnPath("openssl")) {
      why_ = "redis-server or openssl is not installed";
      return;
    }
    scratch_ = std::make_unique<testsupport::ScratchDir>();
    dir_ = scratch_->Dir();
    if (dir_.empty()) {
      why_ = "no temporary directory";
      return;
    }
    if (!MakeCertificates()) {
      why_ = "openssl could not make the test certificates";
      return;
    }
    // OpenSSL's default verify paths read this when a client makes its TLS
    // context, which happens at its first TLS connection, after this point.
    setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);

    plainPort_ = testsupport::FreeLoopbackPort();
    securePort_ = testsupport::FreeLoopbackPort();
    tlsPort_ = testsupport::FreeLoopbackPort();
    fs::create_directories(dir_ / "plain");
    fs::create_directories(dir_ / "secure");
    socket_ = (dir_ / "plain" / "redis.sock").string();
    // The minus in -::1 lets Redis start on a host without that address. In Redis's units 64mb is
    // 64 * 1024 * 1024 = 67108864 bytes, the divisor the first test uses for the percentage.
    plain_ = std::make_unique<Server>(
        std::vector<std::string>{"redis-server", "--port", std::to_string(plainPort_), "--bind", "127.0.0.1",
                                 "-::1", "--save", "", "--appendonly", "no", "--dir", (dir_ / "plain").string(), "--logfile",
                                 (dir_ / "plain" / "log").string(), "--unixsocket", socket_, "--unixsocketperm", "700",
                                 "--maxmemory", "64mb"},
        plainPort_);
    // No memory limit is set here, so a pass has no percentage to report. Clients need no
    // certificate of their own, and readiness is probed on the plain port because CanConnect does
    // not speak TLS.
    secure_ = std::make_unique<Server>(
        std::vector<std::string>{"redis-server", "--port", std::to_string(securePort_), "--tls-port",
                                 std::to_string(tlsPort_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                 "--dir", (dir_ / "secure").string(), "--logfile", (dir_ / "secure" / "log").string(),
                                 "--requirepass", std::string(kPassword), "--user", "alice", "on",
                                 ">" + std::string(kAlicePassword), "~*", "&*", "+@all", "--tls-cert-file",
                                 (dir_ / "server.crt").string(), "--tls-key-file", (dir_ / "server.key").string(),
                                 "--tls-ca-cert-file", (dir_ / "ca.crt").string(), "--tls-auth-clients", "no"},
        securePort_);
    if (!plain_->Start() || !secure_->Start()) {
      why_ = "redis-server did not start";
      return;
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    // The servers stop before the scratch directory object goes, since their working directories,
    // logs and the Unix socket lie inside it.
    plain_.reset();
    secure_.reset();
    scratch_.reset();
  }

  // Without the tools the tests are skipped on a developer's machine, but they fail where CI is
  // set, so a build host cannot pass by skipping them all.
  void SetUp() override {
    if (ready_) return;
    if (getenv("CI") != nullptr) GTEST_FAIL() << why_;
    GTEST_SKIP() << why_;
  }

  // A certificate authority, a server certificate it signs for the name
  // localhost only, and a second authority that signed nothing of ours.
  static bool MakeCertificates() {
    auto p = [](const char* name) { return (dir_ / name).string(); };
    // The -nodes option leaves the keys unencrypted, so neither openssl nor the server stops to
    // ask for a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Puts the shared key options between head and tail, so that the subcommand in head stays in
    // front.
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return RunCommand(head);
    };
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\n";
    // The chain stops at the first failure. The order matters for the last step, which signs
    // server.csr with ca.key and needs both to exist.
    return req({"openssl", "req", "-x509"},
               {"-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=zelvora test authority"}) &&
           req({"openssl", "req", "-x509"},
               {"-keyout", p("other.key"), "-out", p("other.crt"), "-days", "2", "-subj", "/CN=someone else"}) &&
           req({"openssl", "req"}, {"-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"}) &&
           RunCommand({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("ext.cnf")});
  }

  // A refused string is recorded as a failure but does not end the test; the caller gets null and
  // has to assert on it before use.
  static std::unique_ptr<Collector> NewCollector(const std::string& url) {
    auto c = New(url);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
  }

  // One pass of a new collector for `url`, closed after it; no database
  // readings (and a failure already reported) when the string is refused.
  static Reading CollectFrom(const std::string& url) {
    auto c = NewCollector(url);
    if (!c) return {};
    Reading r = CollectOnce(*c);
    c->Close();
    return r;
  }

  static std::string PlainURL(std::string_view rest = "") {
    return "redis://127.0.0.1:" + std::to_string(plainPort_) + std::string(rest);
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  static inline std::unique_ptr<testsupport::ScratchDir> scratch_;
  static inline fs::path dir_;
  static inline std::string socket_;
  static inline int plainPort_ = 0, securePort_ = 0, tlsPort_ = 0;
  static inline std::unique_ptr<Server> plain_, secure_;
};

TEST_F(RedisServers, PlainTCPAndUnixSocketDeliverSizeShareAndClients) {
  std::vector<std::string> urls = {PlainURL(), PlainURL("/3?protocol=2"), "unix://" + socket_ + "?db=2",
                                   "redis://localhost:" + std::to_string(plainPort_)};
  if (HaveIPv6Loopback()) urls.push_back("redis://[::1]:" + std::to_string(plainPort_) + "/1");
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Reading r = CollectFrom(url);
    ASSERT_TRUE(r.hasDB);
    EXPECT_GT(r.size, 100000u);
    // Used memory against the 64 MiB limit, as a percentage.
    EXPECT_NEAR(r.pct, static_cast<double>(r.size) / (64.0 * 1024 * 1024) * 100, 1e-9);
    EXPECT_GE(r.threads, 1.0);
  }
}

TEST_F(RedisServers, PasswordAndACLUserDeliverWithoutAMemoryShare) {
  const std::string pw(kPassword), alice(kAlicePassword);
  const std::string base = "127.0.0.1:" + std::to_string(securePort_);
  const std::vector<std::string> urls = {
      "redis://:" + pw + "@" + base,
      "redis://default:" + pw + "@" + base + "/1",
      "redis://alice:" + alice + "@" + base + "?client_name=acl",
      // HELLO 4 is refused, so the client authenticates with AUTH instead.
      "redis://alice:" + alice + "@" + base + "/2?protocol=4",
      "redis://:" + pw + "@" + base + "?protocol=4",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url.substr(0, 12));
    Reading r = CollectFrom(url);
    ASSERT_TRUE(r.hasDB);
    EXPECT_GT(r.size, 100000u);
    EXPECT_EQ(r.pct, 0) << "no limit, no share";
    EXPECT_GE(r.threads, 1.0);
  }
}

// Talks to resp::Client directly, because a collector's readings do not show which user its
// connection runs as. The first command opens the connection and logs in; ACL WHOAMI then names
// the user.
TEST_F(RedisServers, RefusedGreetingFallsBackToAuthOverRESP2) {
  resp::Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(securePort_);
  o.username = "alice";
  o.password = std::string(kAlicePassword);
  o.protocol = 4;
  resp::Client client(o);
  const std::string_view ping[] = {"ping"};
  auto reply = client.Do(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), ping);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->str, "PONG");
  const std::string_view whoami[] = {"acl", "whoami"};
  reply = client.Do(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), whoami);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->type, resp::Type::kBulkString) << "RESP2 after the refused greeting";
  EXPECT_EQ(reply->str, "alice");
}

TEST_F(RedisServers, RefusedLoginOrDatabaseDeliversNothingSaysNothingAndReturnsWhy) {
  const std::string base = "127.0.0.1:" + std::to_string(securePort_);
  const std::string wrongPass = "authentication refused: WRONGPASS invalid username-password pair or user is disabled.";
  const std::string noAuth = "authentication refused: NOAUTH Authentication required.";
  struct Case {
    std::string url;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"redis://:wrong-password@" + base, wrongPass},
      {"redis://alice:wrong-password@" + base, wrongPass},
      {"redis://alice:wrong-password@" + base + "?protocol=4", wrongPass},
      {"redis://" + base, noAuth},  // no credentials at all
      {"redis://alice@" + base, noAuth},  // a user without a password sends none
      {"redis://:" + std::string(kPassword) + "@" + base + "/99", "SELECT 99: ERR DB index is out of range"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    auto c = NewCollector(url);
    ASSERT_TRUE(c);
    testsupport::CapturedOutput quiet;
    auto start = Clock::now();
    Reading r = CollectOnce(*c);
    c->Close();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(r.hasDB);
    std::string said = quiet.All();
    EXPECT_EQ(said, "");
    ExpectReason(r.why, why);
    EXPECT_EQ(r.why.find(kPassword), std::string::npos);
    EXPECT_EQ(r.why.find("wrong-password"), std::string::npos);
  }
}

// Connections the server accepted so far, asked over a connection of our own
// (opened at the first question, kept for the next).
class ConnectionCounter {
 public:
  ConnectionCounter(int port, std::string_view password) {
    resp::Options o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    o.password = std::string(password);
    client_ = std::make_unique<resp::Client>(o);
  }
  ~ConnectionCounter() { client_->Close(); }
  // The call that opens this connection already counts it. Ask once before the work to be
  // measured, and the difference holds only other connections: 12 before and 13 after means one.
  uint64_t Received() {
    const std::string_view stats[] = {"info", "stats"};
    auto r = client_->Do(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), stats);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (!r) return 0;
    // The map's views point into the reply, which lives until the function returns. A missing key
    // gives an empty view, which reads as 0.
    return ReadNumber(ParseInfo(r->str)["total_connections_received"]);
  }

 private:
  std::unique_ptr<resp::Client> client_;
};

// Four passes may add just one accepted connection, so the TLS handshake is not repeated for each
// pass. The string says localhost because the certificate covers no address.
TEST_F(RedisServers, TLSWithTheTrustedAuthorityDeliversOverOneConnection) {
  ConnectionCounter counter(securePort_, kPassword);
  uint64_t before = counter.Received();
  auto c = NewCollector("rediss://:" + std::string(kPassword) + "@localhost:" + std::to_string(tlsPort_) + "/1");
  ASSERT_TRUE(c);
  for (int i = 0; i < 4; i++) {
    Reading r = CollectOnce(*c);
    ASSERT_TRUE(r.hasDB);
    EXPECT_GT(r.size, 100000u);
    EXPECT_GE(r.threads, 1.0);
  }
  EXPECT_EQ(counter.Received() - before, 1u);
  c->Close();
}

TEST_F(RedisServers, TLSRefusesAWrongNameAnUntrustedAuthorityAndPlainText) {
  const std::string pw(kPassword);
  const std::string tls = std::to_string(tlsPort_);
  struct Case {
    std::string name;
    std::string url;
    std::string caFile;
    std::string why;
  };
  const std::string authority = (dir_ / "ca.crt").string() + " (SSL_CERT_FILE)";
  const std::vector<Case> cases = {
      {"address not in the certificate", "rediss://:" + pw + "@127.0.0.1:" + tls, "ca.crt",
       "TLS handshake with 127.0.0.1:" + tls + ": certificate verification of \"127.0.0.1\" against " + authority +
           " failed: IP address mismatch"},
      {"authority not trusted", "rediss://:" + pw + "@localhost:" + tls, "other.crt",
       "TLS handshake with localhost:" + tls + ": certificate verification of \"localhost\" against " +
           (dir_ / "other.crt").string() + " (SSL_CERT_FILE) failed: self-signed certificate in certificate chain"},
      {"plain text to the TLS port", "redis://:" + pw + "@127.0.0.1:" + tls, "ca.crt", "HELLO: "},
      {"TLS to the plain port", "rediss://:" + pw + "@localhost:" + std::to_string(securePort_), "ca.crt",
       "TLS handshake with localhost:" + std::to_string(securePort_) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No other thread runs between tests, and the client reads the variable
    // only when it makes its TLS context, at its first connection.
    setenv("SSL_CERT_FILE", (dir_ / c.caFile).c_str(), 1);
    auto col = NewCollector(c.url);
    ASSERT_TRUE(col);
    auto start = Clock::now();
    Reading r = CollectOnce(*col);
    col->Close();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(r.hasDB);
    ExpectReason(r.why, c.why);
    EXPECT_EQ(r.why.find(pw), std::string::npos);
  }
  setenv("SSL_CERT_FILE", (dir_ / "ca.crt").c_str(), 1);
}

TEST_F(RedisServers, StoppedServerFailsPassesQuietlyAndRestartBringsReadingsBack) {
  auto c = NewCollector(PlainURL());
  ASSERT_TRUE(c);
  ASSERT_TRUE(CollectOnce(*c).hasDB);

  plain_->Stop();
  {
    testsupport::CapturedOutput quiet;
    for (int i = 0; i < 2; i++) {
      auto start = Clock::now();
      Reading r = CollectOnce(*c);
      EXPECT_FALSE(r.hasDB);
      EXPECT_LT(Clock::now() - start, 5s);
      ExpectReason(r.why, "dial tcp 127.0.0.1:" + std::to_string(plainPort_) + ": connect: connection refused");
    }
    EXPECT_EQ(quiet.All(), "");
  }

  ASSERT_TRUE(plain_->Start());
  Reading r = CollectOnce(*c);
  EXPECT_TRUE(r.hasDB) << "the same collector reconnects";
  c->Close();
}

// A separate probe asks the server for its figures, so that the collector's connection is counted
// from outside. The probe's own connection is opened by the first question and is therefore
// already part of before.
TEST_F(RedisServers, ManyPassesUseOneConnection) {
  resp::Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(plainPort_);
  resp::Client probe(o);
  auto ask = [&](std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    auto r = probe.Do(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), v);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->str : std::string();
  };
  auto received = [&] {
    // Kept in a local because the map below holds views into this text.
    std::string stats = ask({"info", "stats"});
    auto info = ParseInfo(stats);
    return ReadNumber(info["total_connections_received"]);
  };
  uint64_t before = received();

  auto c = NewCollector(PlainURL("?client_name=zelvora-one"));
  ASSERT_TRUE(c);
  for (int i = 0; i < 6; i++) ASSERT_TRUE(CollectOnce(*c).hasDB);

  EXPECT_EQ(received() - before, 1u);
  // Asked before Close, while the collector's connection is still open and therefore listed.
  std::string clients = ask({"client", "list"});
  size_t named = 0;
  // The trailing space ends the field in CLIENT LIST, so a longer name such as zelvora-one2 would
  // not match.
  for (size_t at = clients.find("name=zelvora-one "); at != std::string::npos;
       at = clients.find("name=zelvora-one ", at + 1)) {
    named++;
  }
  EXPECT_EQ(named, 1u);
  c->Close();
  probe.Close();
}

}  // namespace
}  // namespace zelvora::collectors::redis
