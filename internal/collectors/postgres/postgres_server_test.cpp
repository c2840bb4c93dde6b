// The collector against real PostgreSQL 15 servers started here: one without
// TLS, one with a certificate from a throwaway authority, one limited to three
// connections. Every server accepts SCRAM-SHA-256, MD5, clear-text and trust
// logins over 127.0.0.1 and trust over its socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/collectors/postgres/postgres.h"
#include "internal/collectors/postgres/reason.h"
#include "internal/collectors/postgres/test_server.h"
#include "tests/support/captured_output.h"
#include "tests/support/loopback_listener.h"

namespace zelvora::collectors::postgres {
namespace {

using namespace std::chrono_literals;
using testserver::AdminSession;
// Never accepted on: the kernel completes every handshake into the backlog and
// nothing is ever read or written, as with a server that hangs after accepting.
using SilentListener = testsupport::LoopbackListener;
using testserver::TestServer;
using Clock = std::chrono::steady_clock;

// Quotes a value for a key/value connection string: the whole goes in single quotes, and a
// backslash goes before each quote or backslash inside. For example a'b\c becomes 'a\'b\\c', and
// an empty value becomes ''. Blanks and newlines need no escape within the quotes, so PEM text can
// be passed too.
std::string KVQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Percent-encodes a value for the URL form: letters, digits and - . _ ~ stay, any other byte
// becomes % and two upper-case hex digits. "p@s:w" becomes "p%40s%3Aw", so the @ and : cannot be
// taken for the URL's own separators.
std::string PercentEncoded(std::string_view v) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
  // plain char above 127 can have.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// No password file, client certificate or variable of the machine running
// the tests may take part.
Environment Isolated(std::map<std::string, std::string, std::less<>> more = {}) {
  Environment env;
  env.vars["PGPASSFILE"] = "/nonexistent/zelvora/pgpass";
  // Applied after the default, so a caller may replace PGPASSFILE as well as add variables.
  for (auto& [k, v] : more) env.vars[k] = v;
  return env;
}

// The error of a first query for `url`, to explain a failed expectation.
std::string WhyNot(const std::string& url, Environment env = Isolated()) {
  // This makes a connection of its own rather than explaining the one that failed, so it can also
  // report success where an expectation wanted a failure. It is streamed into expectations, hence
  // runs only when one of them fails.
  sqlpool::Pool pool(NewConnector(url, std::make_shared<const Environment>(std::move(env)),
                                  std::make_shared<CancelHelper>()));
  std::string col[1];
  auto st = pool.QueryRow(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), "SELECT 1", col);
  return st ? "a first query succeeds" : st.error().message;
}

struct Figures {
  aggregate::Snapshot snap;
  Clock::duration took;
  // Looks only at the connection share, which comes from the first query of a pass. A pass that
  // lost just this figure also counts as none, so tests that expect nothing at all check the size
  // as well.
  bool Any() const { return snap.dbConnPct.has_value(); }
};

// Runs one pass into a fresh window, so figures of an earlier pass cannot show up in the result.
// No token is passed in: the time limit is the one CollectInto applies, and tests with a blocked
// server expect it near 3 s.
Figures Pass(Collector& c) {
  aggregate::Window w(aggregate::Instant::Now());
  auto start = Clock::now();
  collectors::CollectInto(c, w);
  return Figures{w.Snapshot(), Clock::now() - start};
}

std::unique_ptr<Collector> NewCollector(const std::string& url, Environment env = Isolated()) {
  auto made = New(url, std::move(env));
  EXPECT_TRUE(made);
  return std::move(*made);
}

// Stands between the collector and a server: the first connection is passed
// through both ways, every later one (a cancel request) is accepted, read and
// never answered or closed, as by a server that holds the cancel connection.
// One thread; it closes a connection only once its peer has.
class CancelHoldingProxy {
 public:
  explicit CancelHoldingProxy(int serverPort) : serverPort_(serverPort) {
    // Made before the thread starts, because Loop polls it from its first round on.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CancelHoldingProxy() {
    // An eventfd takes writes of exactly eight bytes; the non-zero count makes it readable and
    // wakes the poll, which has no timeout of its own.
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The thread owns the descriptors closed below, so it has to be gone before they are touched.
    thread_.join();
    for (int fd : {stop_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
    for (int fd : held_) ::close(fd);
  }
  // The thread holds a pointer to this object, so the object must stay where it was built.
  CancelHoldingProxy(const CancelHoldingProxy&) = delete;
  CancelHoldingProxy& operator=(const CancelHoldingProxy&) = delete;

  [[nodiscard]] int Port() const { return listener_.Port(); }
  // Whether the passed-through connection is still open on the client's side.
  [[nodiscard]] bool Passing() const { return passing_; }
  // Counts the held connections open at this moment: it goes up on accept and down again once the
  // peer has closed. HeldBytes, by contrast, only grows.
  [[nodiscard]] int Held() const { return heldOpen_; }
  [[nodiscard]] size_t HeldBytes() const { return heldBytes_; }

 private:
  void Loop() {
    for (;;) {
      // Rebuilt every round, since connections come and go. The stop event and the listener keep
      // positions 0 and 1; everything from 2 on is a connection to pump.
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listener_.Fd(), POLLIN, 0}};
      if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
      if (server_ >= 0) fds.push_back({server_, POLLIN, 0});
      for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      // A failed poll, for instance one interrupted by a signal, leaves revents without meaning,
      // so the round starts over.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) Accept();
      for (size_t i = 2; i < fds.size(); i++) {
        // A connection accepted just above is not in this round's list and gets its turn in the
        // next poll.
        if (fds[i].revents) Pump(fds[i].fd);
      }
    }
  }
  void Accept() {
    int fd = listener_.Accept();
    if (fd < 0) return;
    // The count never goes back, so only the very first connection is passed through. A reconnect
    // after the pair has closed would be held like a cancel request.
    if (accepted_++ > 0) {
      held_.push_back(fd);
      heldOpen_++;
      return;
    }
    client_ = fd;
    server_ = testsupport::DialLoopback(serverPort_);
    // Without a server behind it the client's end is closed as well, so the collector sees a
    // closed connection instead of a silent one; passing_ then comes out false.
    if (server_ < 0) ClosePair();
    passing_ = client_ >= 0;
  }
  void Pump(int fd) {
    char buf[16384];
    // One read for each time the descriptor is ready. Anything beyond the buffer stays in the
    // socket and makes the next poll return at once.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (auto it = std::find(held_.begin(), held_.end(), fd); it != held_.end()) {
      // Bytes from a held connection are counted and dropped without an answer. Zero or an error
      // means the peer is gone, and only then is this end closed.
      if (n > 0) {
        heldBytes_ += static_cast<size_t>(n);
        return;
      }
      ::close(fd);
      held_.erase(it);
      heldOpen_--;
      return;
    }
    // When one end of the pair ended the pair earlier in the same round, the other end may still
    // be in the poll list. Both members are -1 by then, so its old number matches neither and is
    // left alone.
    if (fd != client_ && fd != server_) return;
    int to = fd == client_ ? server_ : client_;
    // End of stream, a read error and an incomplete send all end both directions. MSG_NOSIGNAL
    // turns a send to a closed peer into an error; a SIGPIPE would end the whole test program.
    if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ClosePair();
  }
  void ClosePair() {
    // Setting both to -1 takes them out of the next poll list and keeps the destructor from
    // closing the numbers a second time.
    for (int* fd : {&client_, &server_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    passing_ = false;
  }

  const int serverPort_;
  testsupport::LoopbackListener listener_{0, 16};
  int stop_ = -1;
  // Started in the constructor's body and not in an initialiser, so the members declared below it
  // are initialised before Loop reads them.
  std::thread thread_;
  // Owned by the proxy's thread:
  int accepted_ = 0;
  int client_ = -1;
  int server_ = -1;
  std::vector<int> held_;
  // Read by the test:
  std::atomic<bool> passing_{false};
  // The atomics are written on the proxy's thread while the test reads them, often in a waiting
  // loop, so they need no further lock.
  std::atomic<int> heldOpen_{0};
  std::atomic<size_t> heldBytes_{0};
};

// A password file with one line giving the test password for `host` (any
// port, database and user), created 0600 as libpq wants it, removed with
// the object.
class PasswordFile {
 public:
  explicit PasswordFile(std::string_view host) {
    // mkstemp fills in the X's of path_ itself, so the array holds the real name afterwards.
    int fd = ::mkstemp(path_);
    if (fd < 0) return;
    // Keeps the destructor from unlinking a name that was never created. On that path written_
    // stays false too, which is what the tests assert on.
    made_ = true;
    std::string line = fmt::format("{}:*:*:*:", host);
    for (char ch : testserver::kPassword) {
      // Colons separate the fields of a password file and a backslash escapes, so both get a
      // backslash in front: a:b is written as a\:b. The host is written as given, so it must
      // contain neither.
      if (ch == ':' || ch == '\\') line.push_back('\\');
      line.push_back(ch);
    }
    line += "\n";
    // A short write counts as a failure, since a cut-off password would look like a refused login
    // later.
    written_ = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
  }
  ~PasswordFile() {
    if (made_) ::unlink(path_);
  }
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;

  [[nodiscard]] bool Written() const { return written_; }
  [[nodiscard]] std::string Path() const { return path_; }

 private:
  char path_[32] = "/tmp/zelvora-pgpass-XXXXXX";
  bool made_ = false;
  bool written_ = false;
};

// Counts the names in a directory, leaving out those that begin with a dot, and gives 0 if it
// cannot be opened. For /proc/self/fd the descriptor opened for the listing is itself counted, but
// equally in each call, so two counts can be compared.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits, generously, for `cond`; true when it held in time.
template <typename F>
bool Eventually(F cond, Clock::duration limit = 10s) {
  auto until = Clock::now() + limit;
  // The condition is tried before the clock is read, so it runs at least once whatever the limit,
  // and a last try may fall slightly after it.
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Answers every name with one address, standing in for DNS.
std::shared_ptr<net::Resolver> ResolverAnswering(std::string address) {
  // The address is captured by value because the resolver outlives this call. The name asked for
  // is ignored; only the port is taken from the question.
  return std::make_shared<net::Resolver>([address](const std::string&, const std::string& port,
                                                   std::vector<net::Address>& out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Both flags demand numeric text, so getaddrinfo only converts and never asks a name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &res);
    // Handed on unchanged: a resolver answers with getaddrinfo's own codes, where 0 is success.
    if (rc != 0) return rc;
    // The socket address is copied out as raw bytes, which has to happen before the list is freed.
    auto* p = reinterpret_cast<const unsigned char*>(res->ai_addr);
    out.push_back({std::vector<unsigned char>(p, p + res->ai_addrlen)});
    ::freeaddrinfo(res);
    return 0;
  });
}

class PostgresServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A machine that cannot run these servers only records the reason here; SetUp decides for each
    // test whether that is a skip or a failure.
    if (auto why = TestServer::Unavailable()) {
      whyNot_ = *why;
      return;
    }
    // The servers start one after another, and the first failure stops the rest. Those already
    // running stay in their slots until TearDownTestSuite ends them.
    for (auto [slot, opts] : {std::pair{&plain_, TestServer::Options{}},
                              std::pair{&tls_, TestServer::Options{.tls = true}},
                              std::pair{&small_, TestServer::Options{.tls = false, .maxConnections = 3}}}) {
      auto s = TestServer::Start(opts);
      if (!s) {
        whyNot_ = "server start failed: " + s.error().message;
        // Separates servers that are there but would not start, which fails every test, from a
        // machine without them, which skips.
        startFailed_ = true;
        return;
      }
      *slot = std::move(*s);
    }
  }
  static void TearDownTestSuite() {
    // The members are static, so without this the servers would run on until the program's static
    // objects are destroyed.
    plain_.reset();
    tls_.reset();
    small_.reset();
  }
  void SetUp() override {
    if (plain_ && tls_ && small_) return;
    // With CI set in the environment a missing server is a failure, so the suite cannot pass there
    // by skipping all its tests.
    if (std::getenv("CI") || startFailed_) FAIL() << whyNot_;
    GTEST_SKIP() << whyNot_;
  }

  // Key/value string for `user` with the shared password over TCP.
  static std::string KV(const TestServer& s, std::string_view user, std::string_view rest = "",
                        std::string_view host = "127.0.0.1") {
    // Only the password is quoted, so the other arguments must be plain words. `rest` is put in as
    // it stands and may hold several settings, already quoted where they need it.
    return fmt::format("host={} port={} user={} password={} dbname=postgres {}", host, s.Port(), user,
                       KVQuote(testserver::kPassword), rest);
  }

  static inline std::unique_ptr<TestServer> plain_, tls_, small_;
  static inline std::string whyNot_;
  static inline bool startFailed_ = false;
};

TEST_F(PostgresServerTest, FiguresArriveForEveryPasswordMethod) {
  for (auto user : {testserver::kScramUser, testserver::kMD5User, testserver::kClearUser, testserver::kTrustUser}) {
    SCOPED_TRACE(user);
    // The mode is spelled out because the default one asks for TLS, which this server does not
    // offer; the first case of TransportSecurityModes shows that failing.
    const std::string url = KV(*plain_, user, "sslmode=disable");
    auto c = NewCollector(url);
    auto f = Pass(*c);
    c->Close();
    ASSERT_TRUE(f.Any()) << WhyNot(url);
    // Our own connection among at most max_connections 20.
    EXPECT_GE(*f.snap.dbConnPct, 5.0);
    EXPECT_LE(*f.snap.dbConnPct, 100.0);
    EXPECT_GE(*f.snap.dbThreadsRunning, 1.0) << "the collector's own query is active";
    // The system catalogs alone take several megabytes, so even a database without tables of its
    // own passes this bound.
    EXPECT_GT(*f.snap.dbSizeBytes, 1000000u);
    // Collect never fills in slow queries for PostgreSQL, so the window's figure stays at zero.
    EXPECT_EQ(*f.snap.dbSlowQueries, 0u);
  }
}

TEST_F(PostgresServerTest, WrongPasswordOrMalformedStringAddsNothingAndSaysNothing) {
  // Covers a wrong password under two login methods, no password at all, a database that does not
  // exist and text that is no connection string. Each still builds a collector and shows up only
  // as missing figures.
  const std::vector<std::string> urls = {
      fmt::format("host=127.0.0.1 port={} user={} password=wrong sslmode=disable", plain_->Port(), testserver::kScramUser),
      fmt::format("host=127.0.0.1 port={} user={} password=wrong sslmode=disable", plain_->Port(), testserver::kMD5User),
      fmt::format("host=127.0.0.1 port={} user={} sslmode=disable", plain_->Port(), testserver::kScramUser),
      fmt::format("postgres://{}:{}@127.0.0.1:{}/nosuchdb?sslmode=disable", testserver::kScramUser,
                  PercentEncoded(testserver::kPassword), plain_->Port()),
      "not a connection string",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // Made before the collector, so anything printed while building, sampling or closing would be
    // caught.
    testsupport::CapturedOutput quiet;
    auto c = NewCollector(url);
    auto f = Pass(*c);
    c->Close();
    EXPECT_FALSE(f.Any());
    // Checked as well because a failed query does not stop the next: the size query makes an
    // attempt of its own.
    EXPECT_FALSE(f.snap.dbSizeBytes.has_value());
    EXPECT_EQ(quiet.All(), "");
  }
}

TEST_F(PostgresServerTest, TransportSecurityModes) {
  auto tlsKV = [&](std::string_view host, std::string_view rest) { return KV(*tls_, testserver::kScramUser, rest, host); };
  auto slurp = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string inlined = fmt::format("sslinline=true sslrootcert={} sslcert={} sslkey={}",
                                          KVQuote(slurp(tls_->CAFile())), KVQuote(slurp(tls_->ClientCertFile())),
                                          KVQuote(slurp(tls_->ClientKeyFile())));
  struct Case {
    std::string name;
    std::string url;
    bool want;
  };
  // The default mode asks for TLS but checks the certificate only when a root file exists, so a
  // missing root file connects and another authority's file does not. prefer and allow are not
  // supported settings, which is why prefer fails even against the TLS server. A socket directory
  // turns TLS off, so verify-full has nothing to check there.
  const std::vector<Case> cases = {
      {"default mode against the plain server", KV(*plain_, testserver::kScramUser), false},
      {"prefer against the plain server", KV(*plain_, testserver::kScramUser, "sslmode=prefer"), false},
      {"allow against the plain server", KV(*plain_, testserver::kScramUser, "sslmode=allow"), false},
      {"disable against the plain server", KV(*plain_, testserver::kScramUser, "sslmode=disable"), true},
      {"default mode against the TLS server", tlsKV("127.0.0.1", ""), true},
      {"prefer against the TLS server", tlsKV("127.0.0.1", "sslmode=prefer"), false},
      {"disable against the TLS server", tlsKV("127.0.0.1", "sslmode=disable"), true},
      {"require verifying with the right authority", tlsKV("127.0.0.1", "sslrootcert=" + tls_->CAFile()), true},
      {"require verifying with another authority", tlsKV("127.0.0.1", "sslrootcert=" + tls_->OtherCAFile()), false},
      {"require with a missing root file", tlsKV("127.0.0.1", "sslrootcert=/nonexistent/root.crt"), true},
      {"verify-full with the authority", tlsKV("localhost", "sslmode=verify-full sslrootcert=" + tls_->CAFile()), true},
      {"verify-full with a wrong host name", tlsKV("127.0.0.1", "sslmode=verify-full sslrootcert=" + tls_->CAFile()),
       false},
      {"verify-ca to an address checks no name", tlsKV("127.0.0.1", "sslmode=verify-ca sslrootcert=" + tls_->CAFile()),
       true},
      {"verify-ca with a name the certificate holds",
       tlsKV("localhost", "sslmode=verify-ca sslrootcert=" + tls_->CAFile()), true},
      {"verify-ca against the system's roots", tlsKV("localhost", "sslmode=verify-ca"), false},
      {"verify-full with the authority inline", tlsKV("localhost", "sslmode=verify-full " + inlined), true},
      {"inline authority without a client certificate", tlsKV("localhost", "sslmode=verify-full sslinline=true sslrootcert=" + KVQuote(slurp(tls_->CAFile()))), false},
      {"socket directory without TLS whatever the mode",
       fmt::format("host={} port={} user={} dbname=postgres sslmode=verify-full", tls_->SocketDir(), tls_->Port(),
                   testserver::kTrustUser),
       true},
      {"URL form with verify-full",
       fmt::format("postgresql://{}:{}@localhost:{}/postgres?sslmode=verify-full&sslrootcert={}", testserver::kScramUser,
                   PercentEncoded(testserver::kPassword), tls_->Port(), PercentEncoded(tls_->CAFile())),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedOutput quiet;
    auto col = NewCollector(c.url);
    auto f = Pass(*col);
    col->Close();
    // Compares for equality, so a connection that succeeds where it should be refused fails the
    // test too.
    EXPECT_EQ(f.Any(), c.want) << WhyNot(c.url);
    EXPECT_EQ(quiet.All(), "");
  }
}

// Another name of 127.0.0.1 in /etc/hosts, which the server's certificate
// (made for "localhost") does not hold.
std::optional<std::string> OtherLoopbackName() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Cuts off a comment. Without a # find gives npos, and substr then keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    // Blank lines and pure comments yield no first word and are passed over here, like lines for
    // other addresses.
    if (!(words >> addr) || addr != "127.0.0.1") continue;
    while (words >> name) {
      if (name != "localhost" && name.find('.') == std::string::npos) return name;
    }
  }
  return std::nullopt;
}

TEST_F(PostgresServerTest, VerifiedChainMustAlsoHoldTheNameSent) {
  auto alias = OtherLoopbackName();
  if (!alias) GTEST_SKIP() << "no other name of 127.0.0.1 in /etc/hosts";
  struct Case {
    std::string name;
    std::string rest;
    bool want;
  };
  // All cases dial the same server under a name its certificate lacks. Without a root file nothing
  // is verified and the connection stands. Once the chain is verified, a name sent to the server
  // must be in the certificate as well; sslsni=0 sends none, which lets verify-ca pass.
  // verify-full checks the name whether it was sent or not.
  const std::vector<Case> cases = {
      {"require, unverified", "", true},
      {"require verifying with the authority", "sslrootcert=" + tls_->CAFile(), false},
      {"verify-ca sending the name", "sslmode=verify-ca sslrootcert=" + tls_->CAFile(), false},
      {"verify-ca sending no name", "sslmode=verify-ca sslsni=0 sslrootcert=" + tls_->CAFile(), true},
      {"verify-full", "sslmode=verify-full sslsni=0 sslrootcert=" + tls_->CAFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " to " + *alias);
    const std::string url = KV(*tls_, testserver::kScramUser, c.rest, *alias);
    auto col = NewCollector(url);
    EXPECT_EQ(Pass(*col).Any(), c.want) << WhyNot(url);
    col->Close();
  }
}

TEST_F(PostgresServerTest, PortFromTheEnvironmentLosesToOneInTheString) {
  // Nothing listens on this port, so a case that wrongly picks it fails to connect instead of
  // reaching some other server.
  const std::string closed = std::to_string(testserver::ClosedPort());
  const std::string open = std::to_string(plain_->Port());
  const std::string base = fmt::format("host=127.0.0.1 user={} password={} dbname=postgres sslmode=disable",
                                       testserver::kScramUser,
                                       KVQuote(testserver::kPassword));
  struct Case {
    std::string name;
    std::string pgport;
    std::string url;
    bool want;
  };
  // The third case shows that a wrong port in the string is final: the open one in PGPORT is not
  // tried afterwards.
  const std::vector<Case> cases = {
      {"PGPORT used without a port in the string", open, base, true},
      {"port in the string wins", closed, base + " port=" + open, true},
      {"port in the string wins, also when wrong", open, base + " port=" + closed, false},
      {"URL without a port", open,
       fmt::format("postgres://{}:{}@127.0.0.1/postgres?sslmode=disable", testserver::kScramUser,
                   PercentEncoded(testserver::kPassword)),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto col = NewCollector(c.url, Isolated({{"PGPORT", c.pgport}}));
    EXPECT_EQ(Pass(*col).Any(), c.want) << WhyNot(c.url, Isolated({{"PGPORT", c.pgport}}));
    col->Close();
  }
}

TEST_F(PostgresServerTest, PasswordFromThePasswordFile) {
  // The host field * matches any host, so the outcome depends on the file's mode alone.
  PasswordFile file("*");
  ASSERT_TRUE(file.Written());
  const std::string url =
      fmt::format("host=127.0.0.1 port={} user={} dbname=postgres sslmode=disable", plain_->Port(), testserver::kScramUser);
  struct Case {
    mode_t mode;
    bool want;
  };
  // libpq ignores a password file that group or others may read. With 0640 the login therefore
  // goes ahead without a password and SCRAM refuses it.
  for (const auto& c : {Case{0600, true}, Case{0640, false}}) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    ASSERT_EQ(::chmod(file.Path().c_str(), c.mode), 0);
    // Starts from an empty environment and not from Isolated, since PGPASSFILE is the variable
    // under test here.
    Environment env;
    env.vars["PGPASSFILE"] = file.Path();
    auto col = NewCollector(url, env);
    EXPECT_EQ(Pass(*col).Any(), c.want) << WhyNot(url, env);
    col->Close();
  }
}

TEST_F(PostgresServerTest, RefusedVariableStopsEveryConnectionAtOnce) {
  auto col = NewCollector(KV(*plain_, testserver::kScramUser, "sslmode=disable"), Isolated({{"PGSERVICE", "anything"}}));
  // The second pass shows that the refusal comes back at each attempt and does not turn into a
  // connection later. The one-second bound leaves no room for waiting on the deadline.
  for (int i = 0; i < 2; i++) {
    auto f = Pass(*col);
    EXPECT_FALSE(f.Any());
    EXPECT_FALSE(f.snap.dbSizeBytes.has_value());
    EXPECT_LT(f.took, 1s);
  }
  col->Close();
}

TEST_F(PostgresServerTest, OneBackendOfThreeIsDivisionFirst) {
  // The collector's connection is the only one in the database "lonely", so numbackends is 1, and
  // this server's limit is 3.
  auto col = NewCollector(
      fmt::format("host={} port={} user={} dbname=lonely sslmode=disable", small_->SocketDir(), small_->Port(),
                  testserver::kTrustUser));
  auto f = Pass(*col);
  col->Close();
  ASSERT_TRUE(f.Any());
  // Collect divides before it multiplies: 1/3*100 gives 33.33333333333333 in double arithmetic,
  // while 100*1/3 would give 33.333333333333336. The shortest exact text makes the order visible.
  EXPECT_EQ(fmt::format("{}", *f.snap.dbConnPct), "33.33333333333333");
}

TEST_F(PostgresServerTest, ServerSeesOneConnectionReusedAcrossPasses) {
  auto col = NewCollector(KV(*plain_, testserver::kScramUser, "sslmode=disable application_name=zelvora-reuse"));
  // Joins the process ids with commas, so a second connection shows up as a comma. Without any
  // connection the aggregate is null, which coalesce turns into an empty text.
  const std::string who = "SELECT coalesce(string_agg(pid::text, ','), '') FROM pg_stat_activity "
                          "WHERE application_name = 'zelvora-reuse'";
  std::string first;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Pass(*col).Any());
    auto pids = plain_->Admin(who);
    ASSERT_TRUE(pids) << pids.error().message;
    EXPECT_EQ(pids->find(','), std::string::npos) << "one connection only: " << *pids;
    if (i == 0) first = *pids;
    // Each server process serves one connection, so the same id in every round means the
    // connection was reused and not opened again.
    EXPECT_EQ(*pids, first);
  }
  col->Close();
  // Closing the pool ends the idle connection.
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && !plain_->Admin(who).value_or("x").empty()) std::this_thread::sleep_for(20ms);
  // A failed admin query reads as "x" and so cannot be mistaken for the empty list that is waited
  // for.
  EXPECT_EQ(plain_->Admin(who).value_or("x"), "");
}

TEST_F(PostgresServerTest, SilentServerKeepsThePassWithinTheDeadline) {
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  // The two modes hang at different points: without TLS the wait is for the login to begin, with
  // it for the answer to the TLS request.
  for (std::string mode : {"disable", "require"}) {
    SCOPED_TRACE(mode);
    auto col = NewCollector(fmt::format("host=127.0.0.1 port={} user=u password=p sslmode={}", silent.Port(), mode));
    auto f = Pass(*col);
    col->Close();
    EXPECT_FALSE(f.Any());
    EXPECT_FALSE(f.snap.dbSizeBytes.has_value());
    // The lower bound shows that the pass really waited. The upper one shows that the three
    // queries share one deadline: with 3 s each the pass would take about 9 s.
    EXPECT_GE(f.took, 2900ms);
    EXPECT_LT(f.took, 5s);
  }
}

TEST_F(PostgresServerTest, ConnectTimeoutBoundsConnectingOnItsOwn) {
  SilentListener silent;
  // One second is well under the pass's own limit, so the first attempt is ended by
  // connect_timeout and not by the pass.
  auto col = NewCollector(fmt::format("host=127.0.0.1 port={} user=u sslmode=disable connect_timeout=1", silent.Port()));
  auto f = Pass(*col);
  col->Close();
  EXPECT_FALSE(f.Any());
  // Each of the three queries tries to connect and gives up after a second.
  EXPECT_GE(f.took, 2900ms);
  EXPECT_LT(f.took, 5s);
}

TEST_F(PostgresServerTest, StatementHeldPastTheDeadlineIsCutAndCancelledOnTheServer) {
  // Uses a pool directly, since the collector runs only its fixed statements and does not show the
  // pool's counters.
  auto helper = std::make_shared<CancelHelper>();
  sqlpool::Pool pool(NewConnector(KV(*plain_, testserver::kScramUser, "sslmode=disable application_name=zelvora-sleep"),
                                  std::make_shared<const Environment>(Isolated()), helper));
  // The time runs from here, so the 1500 ms cover connecting as well as the statement.
  auto token = cancel::Token::WithTimeout(cancel::Token::Root(), 1500ms);
  std::string col[1];
  auto start = Clock::now();
  auto st = pool.QueryRow(token, "SELECT pg_sleep(10)", col);
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "SELECT pg_sleep(10): context deadline exceeded");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(pool.GetStats().open, 0) << "the connection is discarded";

  // Without the cancel request the backend would sleep on for ten seconds.
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zelvora-sleep' AND state = 'active'";
  // At this point the sleep has about 8.5 s left, so a backend found idle within 4 s was cancelled
  // and did not simply finish.
  auto deadline = Clock::now() + 4s;
  while (Clock::now() < deadline && plain_->Admin(sleeping).value_or("x") != "0") std::this_thread::sleep_for(20ms);
  EXPECT_EQ(plain_->Admin(sleeping).value_or("x"), "0");
  EXPECT_TRUE(helper->WaitIdle(10s));
}

TEST_F(PostgresServerTest, PassBlockedByALockEndsAtTheDeadlineAndRecovers) {
  auto col = NewCollector(KV(*plain_, testserver::kScramUser, "sslmode=disable application_name=zelvora-hold"));
  ASSERT_TRUE(Pass(*col).Any()) << "the connection is made before the lock is taken";

  // Opened before the lock is taken, because starting a session reads pg_database as well and
  // would wait for it. The lock belongs to this session's transaction and lasts until the
  // ROLLBACK.
  auto admin = AdminSession::Open(*plain_);
  ASSERT_TRUE(admin) << admin.error().message;
  ASSERT_TRUE((*admin)->Exec("BEGIN"));
  // The first statement of a pass reads pg_stat_database, a view over pg_database, so this lock
  // holds it up.
  auto locked = (*admin)->Exec("LOCK TABLE pg_database IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(locked) << locked.error().message;

  auto f = Pass(*col);
  EXPECT_FALSE(f.Any());
  EXPECT_FALSE(f.snap.dbSizeBytes.has_value());
  EXPECT_GE(f.took, 2900ms);
  EXPECT_LT(f.took, 5s) << "the queries after the first fail at once";

  // The statement waiting for the lock is cancelled while the lock is held.
  // The session's transaction would otherwise keep reading its first
  // snapshot of the activity table.
  const std::string waiting =
      "SELECT pg_stat_clear_snapshot(); "
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zelvora-hold' AND state = 'active'";
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && (*admin)->Exec(waiting).value_or("x") != "0") std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*admin)->Exec(waiting).value_or("x"), "0");
  // Releases the lock, which the new connection of the next pass needs.
  ASSERT_TRUE((*admin)->Exec("ROLLBACK"));

  auto after = Pass(*col);
  EXPECT_TRUE(after.Any()) << "a new connection replaces the discarded one";
  col->Close();
}

TEST_F(PostgresServerTest, StatementRefusedByTheServerNamesTheStatementOnOneLine) {
  // lock_timeout is a server setting in milliseconds, so the server itself ends the wait after 20
  // ms, long before the 3 s of the token. The error is then the server's and not the deadline's.
  auto col = NewCollector(KV(*plain_, testserver::kScramUser, "sslmode=disable lock_timeout=20"));
  ASSERT_TRUE(Pass(*col).Any()) << "the connection is made before the lock is taken";
  auto admin = AdminSession::Open(*plain_);
  ASSERT_TRUE(admin) << admin.error().message;
  ASSERT_TRUE((*admin)->Exec("BEGIN"));
  ASSERT_TRUE((*admin)->Exec("LOCK TABLE pg_database IN ACCESS EXCLUSIVE MODE"));

  // Collect is called directly because its Status is what matters here; Pass returns only the
  // figures and the time.
  aggregate::DBReadings out;
  auto st = col->Collect(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), out);
  // Comes before the checks on the outcome, so a failed check does not leave the lock in place.
  ASSERT_TRUE((*admin)->Exec("ROLLBACK"));
  col->Close();
  ASSERT_FALSE(st);
  // Collect reports the first failure of a pass, so the message names the first statement whatever
  // happens to the other two.
  EXPECT_EQ(st.error().message, StatementStep(kConnStatement) + ": canceling statement due to lock timeout");
}

TEST_F(PostgresServerTest, NameLookedUpByUsStillNamesTheServerForTLSAndThePasswordFile) {
  // The names exist only for our resolver; libpq would find none of them.
  PasswordFile file("db.zelvora.test");
  ASSERT_TRUE(file.Written());
  // Holds nothing but the password file, and the first two strings carry no password, so the login
  // depends on which line libpq finds.
  Environment withPassFile;
  withPassFile.vars["PGPASSFILE"] = file.Path();

  struct Case {
    std::string name;
    std::string url;
    Environment env;
    bool want;
  };
  const std::string ca = tls_->CAFile();
  const std::vector<Case> cases = {
      {"password file line for the name",
       fmt::format("host=db.zelvora.test port={} user={} dbname=postgres sslmode=disable", plain_->Port(),
                   testserver::kScramUser),
       withPassFile, true},
      {"password file line for another name",
       fmt::format("host=other.zelvora.test port={} user={} dbname=postgres sslmode=disable", plain_->Port(),
                   testserver::kScramUser),
       withPassFile, false},
      {"verify-full against the certificate's name", KV(*tls_, testserver::kScramUser, "sslmode=verify-full sslrootcert=" + ca, "localhost"),
       Isolated(), true},
      {"verify-full against a name the certificate lacks",
       KV(*tls_, testserver::kScramUser, "sslmode=verify-full sslrootcert=" + ca, "db.zelvora.test"), Isolated(), false},
      {"verify-ca sending a name the certificate lacks",
       KV(*tls_, testserver::kScramUser, "sslmode=verify-ca sslrootcert=" + ca, "db.zelvora.test"), Isolated(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_shared<CancelHelper>();
    // Put together by hand because New takes no resolver.
    auto pool = std::make_unique<sqlpool::Pool>(NewConnector(
        c.url, std::make_shared<const Environment>(c.env), helper, ResolverAnswering("127.0.0.1")));
    // The connector and the collector share one helper, so Close also reaches cancel requests that
    // the pool's connections sent.
    Collector col(std::move(pool), helper);
    aggregate::DBReadings out;
    auto st = col.Collect(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), out);
    col.Close();
    EXPECT_EQ(st.has_value(), c.want) << (st ? "" : st.error().message);
    EXPECT_EQ(out.connPct.has_value(), c.want);
  }
}

// Every way a pass can fail here, each with the words an operator (and the
// check command's reader) recognises its kind by, on one line and without
// the password.
TEST_F(PostgresServerTest, FailedPassSaysWhatFailedOnOneLine) {
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  const int closed = testserver::ClosedPort();
  const std::string ca = tls_->CAFile();
  // Names are answered here, never by a DNS server.
  auto unknownName = std::make_shared<net::Resolver>(
      [](const std::string&, const std::string&, std::vector<net::Address>&) { return EAI_NONAME; });
  auto loopback = ResolverAnswering("127.0.0.1");
  // The part of libpq's message that tells which server it was; the wants below add the words
  // around it.
  const std::string at = [](int port) { return fmt::format("\"127.0.0.1\", port {}", port); }(plain_->Port());
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> wants;  // each a piece of the reason
    // Set only where a name needs an answer of our own. The other cases use a literal address, a
    // socket directory or "localhost".
    std::shared_ptr<net::Resolver> resolver = nullptr;
    Environment env = Isolated();
    // The silent servers get 1000 ms to keep the wait short. The connect_timeout case keeps 3000
    // ms, so its one second runs out first and gives the reason.
    std::chrono::milliseconds deadline = 3000ms;
  };
  // Each want is a piece and not the whole text, so details such as the system's wording of an
  // error may vary. The two silent cases also fix which step is named: authentication without TLS,
  // the handshake with it.
  const std::vector<Case> cases = {
      {"unknown host name", KV(*plain_, testserver::kScramUser, "sslmode=disable", "db.nosuch.invalid"),
       {"lookup db.nosuch.invalid: " + std::string(::gai_strerror(EAI_NONAME))}, unknownName},
      {"closed port", fmt::format("host=127.0.0.1 port={} user=u password={} sslmode=disable", closed,
                                  KVQuote(testserver::kPassword)),
       {"connection refused: ", fmt::format("\"127.0.0.1\", port {}", closed)}},
      {"missing socket", fmt::format("host=/nonexistent/zelvora port={} user=u", plain_->Port()),
       {"/nonexistent/zelvora/.s.PGSQL." + std::to_string(plain_->Port()), "No such file or directory"}},
      {"silent server, plain", fmt::format("host=127.0.0.1 port={} user=u sslmode=disable", silent.Port()),
       {fmt::format("authentication with 127.0.0.1:{}: context deadline exceeded", silent.Port())}, nullptr,
       Isolated(), 1000ms},
      {"silent server, TLS", fmt::format("host=127.0.0.1 port={} user=u sslmode=require", silent.Port()),
       {fmt::format("TLS handshake with 127.0.0.1:{}: context deadline exceeded", silent.Port())}, nullptr, Isolated(),
       1000ms},
      {"silent server past connect_timeout",
       fmt::format("host=db.zelvora.test port={} user=u sslmode=disable connect_timeout=1", silent.Port()),
       {fmt::format("authentication with db.zelvora.test:{} (127.0.0.1): connect_timeout of 1 s expired",
                    silent.Port())},
       loopback},
      {"unknown authority", KV(*tls_, testserver::kScramUser, "sslrootcert=" + tls_->OtherCAFile()),
       {"certificate verification of \"127.0.0.1\" against " + tls_->OtherCAFile() +
        " failed: unable to get local issuer certificate"}},
      {"system authorities", KV(*tls_, testserver::kScramUser, "sslmode=verify-ca", "localhost"),
       {"certificate verification of \"localhost\" against the system's certificate authorities failed: "}},
      {"verify-full to an address the certificate lacks",
       KV(*tls_, testserver::kScramUser, "sslmode=verify-full sslrootcert=" + ca),
       {"certificate verification of \"127.0.0.1\" against " + ca + " failed: ", "does not match host name"}},
      {"verify-ca sending a name the certificate lacks",
       KV(*tls_, testserver::kScramUser, "sslmode=verify-ca sslrootcert=" + ca, "db.zelvora.test"),
       {"certificate verification of \"db.zelvora.test\" against " + ca +
        " failed: the server's certificate does not match host name"},
       loopback},
      {"wrong password", fmt::format("host=127.0.0.1 port={} user={} password=wrong sslmode=disable", plain_->Port(),
                                     testserver::kScramUser),
       {"authentication refused: password authentication failed for user \"scram_user\" (connection to server at " +
        at + ")"}},
      {"no rule for the user", KV(*plain_, "nobody", "sslmode=disable"),
       {"authentication refused: no pg_hba.conf entry for host \"127.0.0.1\", user \"nobody\""}},
      {"unknown parameter", KV(*plain_, testserver::kScramUser, "sslmode=disable zelvora_nosuch=1"),
       {"server refused a setting: unrecognized configuration parameter \"zelvora_nosuch\" (connection to server at " +
        at + ")"}},
      {"refused parameter value", KV(*plain_, testserver::kScramUser, "sslmode=disable geqo=maybe"),
       {"server refused a setting: parameter \"geqo\" requires a Boolean value"}},
      {"missing database",
       fmt::format("host=127.0.0.1 port={} user={} dbname=nosuchdb sslmode=disable", plain_->Port(),
                   testserver::kTrustUser),
       {"server refused the connection: database \"nosuchdb\" does not exist"}},
      {"refused variable", KV(*plain_, testserver::kScramUser, "sslmode=disable"),
       {"setting PGSERVICE not supported"}, nullptr, Isolated({{"PGSERVICE", "anything"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_shared<CancelHelper>();
    auto pool = std::make_unique<sqlpool::Pool>(
        NewConnector(c.url, std::make_shared<const Environment>(c.env), helper, c.resolver));
    Collector col(std::move(pool), helper);
    aggregate::DBReadings out;
    auto st = col.Collect(cancel::Token::WithTimeout(cancel::Token::Root(), c.deadline), out);
    col.Close();
    ASSERT_FALSE(st);
    const std::string& why = st.error().message;
    for (const auto& want : c.wants) EXPECT_NE(why.find(want), std::string::npos) << "wanted: " << want << "\n  got: " << why;
    // Server and library messages often end in a newline or span several lines; none of that may
    // reach the reason.
    EXPECT_EQ(why.find_first_of("\n\t"), std::string::npos) << why;
    EXPECT_NE(why.back(), ' ') << why;
    // Several of the strings carry the real test password, so this would catch a reason that
    // quotes the connection string.
    EXPECT_EQ(why.find(testserver::kPassword), std::string::npos) << why;
  }
}

TEST_F(PostgresServerTest, CancelConnectionHeldOpenLeavesNoThreadOrDescriptorAfterClose) {
  CancelHoldingProxy proxy(plain_->Port());
  ASSERT_GT(proxy.Port(), 0);
  // Connects straight to the server, since the proxy passes only the first connection and that one
  // must be the collector's.
  auto admin = AdminSession::Open(*plain_);
  ASSERT_TRUE(admin) << admin.error().message;
  // Counted after the proxy and the admin session are up, so both belong to the baseline. The
  // proxy runs in this process: its ends of the collector's connections count too and have to be
  // gone again at the end.
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");

  auto col = NewCollector(fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres sslmode=disable",
                                   proxy.Port(), testserver::kScramUser, KVQuote(testserver::kPassword)));
  aggregate::DBReadings first;
  // Makes the connection that the proxy passes through. It must exist before the lock is taken,
  // since connecting reads pg_database as well.
  auto st = col->Collect(cancel::Token::WithTimeout(cancel::Token::Root(), 3s), first);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(proxy.Passing());

  // The next pass waits for the lock until its deadline; its statement is
  // then cancelled through a connection the proxy holds.
  ASSERT_TRUE((*admin)->Exec("BEGIN"));
  ASSERT_TRUE((*admin)->Exec("LOCK TABLE pg_database IN ACCESS EXCLUSIVE MODE"));
  aggregate::DBReadings second;
  st = col->Collect(cancel::Token::WithTimeout(cancel::Token::Root(), 1s), second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, StatementStep(kConnStatement) + ": context deadline exceeded");
  // A cancel request is 16 bytes long: four 32-bit fields for length, request code, process id and
  // secret key. Waiting for all of them shows that the whole request was sent.
  ASSERT_TRUE(Eventually([&] { return proxy.HeldBytes() >= 16; })) << "the cancel request reached the proxy";
  EXPECT_EQ(proxy.Held(), 1);
  // The discarded connection closes at once: the cancel request's process
  // took no copy of it along.
  EXPECT_TRUE(Eventually([&] { return !proxy.Passing(); }, 2s));
  EXPECT_EQ(proxy.Held(), 1) << "the cancel request is still waiting for an answer";

  auto start = Clock::now();
  col->Close();
  // The proxy never answers, so Close can return in this time only by ending the request and not
  // by waiting for its reply.
  EXPECT_LT(Clock::now() - start, 1500ms);
  // The proxy closes a held connection only after its peer has, so zero here means the requesting
  // end is closed.
  EXPECT_TRUE(Eventually([&] { return proxy.Held() == 0; })) << "the request's connection ended with it";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") == threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  // Polled and not compared once, because the proxy closes its ends on its own thread a moment
  // later.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") == fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
  ASSERT_TRUE((*admin)->Exec("ROLLBACK"));
}

}  // namespace
}  // namespace zelvora::collectors::postgres
