/*
 * Runs a private PostgreSQL server for tests. Start copies a data directory that initdb made once
 * per process, writes the access rules and, on request, TLS files, launches the server on loopback
 * and a Unix socket, and then creates roles and a database through Admin. Run as root, the server
 * programs switch to the server account, so whatever they must own is handed over before the
 * launch. Admin opens a connection for each call, while an AdminSession keeps one for its
 * lifetime.
 */
#include "internal/collectors/postgres/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace zelvora::collectors::postgres::testserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBinDir = "/usr/lib/postgresql/15/bin";
constexpr std::string_view kServerAccount = "postgres";

// The question matters because initdb and postgres both refuse to run as root.
bool AsRoot() { return ::geteuid() == 0; }

std::string Program(std::string_view name) { return std::string(kBinDir) + "/" + std::string(name); }

using testsupport::FindProgram;

// Prefixes a command so that, run as root, it runs as the server account.
// setpriv executes the program in its own place, so the process id stays
// that of the program.
std::vector<std::string> AsServerAccount(std::vector<std::string> args) {
  if (!AsRoot()) return args;
  // The lookup is dereferenced unchecked, which relies on Unavailable having found setpriv first,
  // as Start ensures. Clearing the groups drops root's supplementary ones, and "--" keeps the
  // command's own options from being read by setpriv.
  std::vector<std::string> out = {*FindProgram("setpriv"), "--reuid=" + std::string(kServerAccount),
                                  "--regid=" + std::string(kServerAccount), "--clear-groups", "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The server and initdb run in /tmp so that the account change leaves them
// a working directory they may read.
const std::vector<std::string> kServerEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/tmp"};

// An error means the program could not be started; a program that ran and failed comes back as a
// value with a non-zero status. Callers therefore have to test both.
Result<int> Run(const std::vector<std::string>& args, const std::string& outPath) {
  auto status = testsupport::RunToEnd(args, outPath, kServerEnvironment);
  if (!status) return Errf("cannot start {}", args[0]);
  return *status;
}

std::string ReadTail(const std::string& path) { return testsupport::FileTail(path, 3000); }

// Does nothing for an ordinary user, because the server then runs as that same user and already
// owns the files.
Status GiveToServer(const std::string& path) {
  if (!AsRoot()) return {};
  if (auto why = testsupport::GiveTo(path, kServerAccount, true); !why.empty()) return Err(why);
  return {};
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Doubles each single quote, so it's becomes 'it''s'. Backslashes need no treatment while
// standard_conforming_strings is on, which is the server's default.
std::string SQLLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A blocking superuser connection over the socket, every setting explicit.
PGconn* AdminConnect(const std::string& socketDir, int port) {
  std::string portText = std::to_string(port);
  // The two arrays are read in parallel up to the null, so an entry added to one needs its partner
  // at the same place in the other. Pointing passfile at a path that does not exist keeps libpq
  // from reading the password file of the person running the tests.
  const char* keys[] = {"host", "port", "user", "dbname", "sslmode", "passfile", "gssencmode", "connect_timeout", nullptr};
  const char* values[] = {socketDir.c_str(), portText.c_str(), "postgres", "postgres", "disable",
                          "/nonexistent/zelvora/none", "disable", "10", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  // By default libpq prints notices to stderr; this drops them. A failed attempt still returns an
  // object holding the error message, so callers must pass it to PQfinish in either case.
  if (c) PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

// Returns the first column of the first row as text, or an empty string when there is no row or
// the value is null. With several statements in one string, PQexec hands back only the last
// result.
Result<std::string> ExecSQL(PGconn* c, std::string_view sql) {
  PGresult* r = PQexec(c, std::string(sql).c_str());
  std::string out;
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    // PQexec can return null, for instance when the connection is lost; the result then has no
    // message and the one kept by the connection is used. The text was copied before PQclear,
    // which frees it.
    return Err(msg.empty() ? PQerrorMessage(c) : msg);
  }
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}

// initdb once per process; every server starts from a copy.
class Template {
 public:
  ~Template() {
    if (!dir_.empty()) {
      std::error_code ec;
      // The form with an error code does not throw, which matters in a destructor that runs while
      // the process exits.
      fs::remove_all(dir_, ec);
    }
  }
  Result<std::string> DataDir() {
    // Held through the whole initdb run, so threads that arrive together wait for the first one
    // instead of each building a directory.
    std::lock_guard lock(mu_);
    // Tested before dir_, since that is already set when initdb fails. A failure is remembered and
    // returned to later callers without another try.
    if (!error_.empty()) return Err(error_);
    if (!dir_.empty()) return dir_ + "/data";
    char tmpl[] = "/tmp/zelvora-pgtpl-XXXXXX";
    if (!::mkdtemp(tmpl)) return Err("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    if (auto st = GiveToServer(dir_); !st) return Fail(st.error().message);
    // The superuser name is the one AdminConnect logs in with. Skipping the sync saves time on
    // data that is thrown away, and the trust rules written here are replaced in each copy by
    // Start.
    auto rc = Run(AsServerAccount({Program("initdb"), "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E",
                                   "UTF8", "--locale=C", "--no-sync"}),
                  dir_ + "/initdb.out");
    if (!rc || *rc != 0) return Fail("initdb failed: " + ReadTail(dir_ + "/initdb.out"));
    return dir_ + "/data";
  }

 private:
  tl::unexpected<Error> Fail(std::string why) {
    error_ = std::move(why);
    return Err(error_);
  }
  std::mutex mu_;
  std::string dir_;
  std::string error_;
};

Template& SharedTemplate() {
  static Template t;
  return t;
}

Status MakeCertificates(const std::string& dir) {
  auto openssl = FindProgram("openssl");
  if (!openssl) return Err("openssl is not installed");
  std::string out = dir + "/openssl.out";
  // Arguments for a new elliptic-curve key. -nodes leaves the key unencrypted, as neither openssl
  // nor the server has anyone to ask for a passphrase.
  auto ec = [](const std::string& key) {
    return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
  };
  std::vector<std::vector<std::string>> steps;
  auto ca = ec(dir + "/ca.key");
  std::vector<std::string> caCmd = {*openssl, "req", "-x509"};
  caCmd.insert(caCmd.end(), ca.begin(), ca.end());
  caCmd.insert(caCmd.end(), {"-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=zelvora test authority"});
  steps.push_back(caCmd);
  auto other = ec(dir + "/other-ca.key");
  std::vector<std::string> otherCmd = {*openssl, "req", "-x509"};
  otherCmd.insert(otherCmd.end(), other.begin(), other.end());
  otherCmd.insert(otherCmd.end(), {"-out", dir + "/other-ca.crt", "-days", "2", "-subj", "/CN=zelvora unrelated authority"});
  steps.push_back(otherCmd);
  auto srv = ec(dir + "/server.key");
  std::vector<std::string> csrCmd = {*openssl, "req"};
  csrCmd.insert(csrCmd.end(), srv.begin(), srv.end());
  csrCmd.insert(csrCmd.end(), {"-out", dir + "/server.csr", "-subj", "/CN=localhost"});
  steps.push_back(csrCmd);
  // The name is added when the certificate is signed, because openssl x509 -req does not by itself
  // carry extensions over from the request. The certificate covers localhost only, not 127.0.0.1.
  WriteText(dir + "/ext.cnf", "subjectAltName=DNS:localhost\n");
  steps.push_back({*openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
                   dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile",
                   dir + "/ext.cnf"});
  auto cli = ec(dir + "/client.key");
  std::vector<std::string> cliCmd = {*openssl, "req"};
  cliCmd.insert(cliCmd.end(), cli.begin(), cli.end());
  cliCmd.insert(cliCmd.end(), {"-out", dir + "/client.csr", "-subj", "/CN=" + std::string(kScramUser)});
  steps.push_back(cliCmd);
  steps.push_back({*openssl, "x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey",
                   dir + "/ca.key", "-CAcreateserial", "-out", dir + "/client.crt", "-days", "2"});
  // The order counts: signing needs the key of the authority and the request made by earlier
  // steps.
  for (const auto& s : steps) {
    auto rc = Run(s, out);
    if (!rc || *rc != 0) return Errf("openssl failed: {}", ReadTail(out));
  }
  ::chmod((dir + "/server.key").c_str(), 0600);
  // PostgreSQL refuses a private key that others can read, and the server account has to be able
  // to open it, hence mode 0600 and the change of owner.
  return GiveToServer(dir + "/server.key");
}

}  // namespace

std::optional<std::string> TestServer::Unavailable() {
  for (const char* p : {"initdb", "postgres"}) {
    if (::access(Program(p).c_str(), X_OK) != 0) {
      return fmt::format("{} is not installed (Debian package postgresql-15)", Program(p));
    }
  }
  if (AsRoot() && !FindProgram("setpriv")) return "setpriv is not installed (Debian package util-linux)";
  if (!FindProgram("openssl")) return "openssl is not installed (Debian package openssl)";
  return std::nullopt;
}

Result<std::unique_ptr<TestServer>> TestServer::Start(Options options) {
  if (auto why = Unavailable()) return Err(*why);
  auto tpl = SharedTemplate().DataDir();
  ZELVORA_TRY(tpl);

  std::unique_ptr<TestServer> s(new TestServer());
  s->options_ = options;
  if (!s->home_.MakeDir("/tmp/zelvora-pg-")) return Err("mkdtemp failed");
  const std::string& dir = s->home_.Dir();

  std::error_code ec;
  fs::copy(*tpl, dir + "/data", fs::copy_options::recursive, ec);
  if (ec) return Errf("copying the data directory failed: {}", ec.message());
  ::chmod((dir + "/data").c_str(), 0700);
  fs::create_directory(dir + "/sock", ec);
  // The first line that fits decides, so each role gets exactly one method over TCP. The superuser
  // has no TCP line and can log in only through the socket, where no password is asked.
  WriteText(dir + "/data/pg_hba.conf",
            fmt::format("local all all trust\n"
                        "host all {} 127.0.0.1/32 scram-sha-256\n"
                        "host all {} 127.0.0.1/32 md5\n"
                        "host all {} 127.0.0.1/32 password\n"
                        "host all {} 127.0.0.1/32 trust\n",
                        kScramUser, kMD5User, kClearUser, kTrustUser));
  if (options.tls) {
    ZELVORA_TRY(MakeCertificates(dir));
  }
  // Comes after the last file is written into the data directory, so that the server account owns
  // the copied files and pg_hba.conf alike.
  for (const char* d : {"/data", "/sock"}) {
    ZELVORA_TRY(GiveToServer(dir + d));
  }

  s->home_.PickPort();
  ZELVORA_TRY(s->Launch());

  // The encryption setting in force when a role is created decides how its password is stored, so
  // the MD5 role is created after the switch. The clear-text role can keep a SCRAM verifier,
  // because the server checks the received password against whichever form is stored.
  std::string setup = fmt::format(
      "SET password_encryption = 'scram-sha-256';"
      "CREATE ROLE {0} LOGIN PASSWORD {4};"
      "CREATE ROLE {2} LOGIN PASSWORD {4};"
      "SET password_encryption = 'md5';"
      "CREATE ROLE {1} LOGIN PASSWORD {4};"
      "CREATE ROLE {3} LOGIN;",
      kScramUser, kMD5User, kClearUser, kTrustUser, SQLLiteral(kPassword));
  if (auto r = s->Admin(setup); !r) return Errf("setting up roles failed: {}", r.error().message);
  // Needs a call of its own: CREATE DATABASE cannot run in a transaction, and several statements
  // sent in one string form one.
  ZELVORA_TRY(s->Admin("CREATE DATABASE lonely"));
  return s;
}

Status TestServer::Launch() {
  const std::string& dir = home_.Dir();
  // With no connections reserved for superusers, ordinary roles can use up all of max_connections.
  // Leaving the logging collector off keeps messages on stderr, which goes to server.log.
  std::vector<std::string> args = {Program("postgres"),
                                   "-D", dir + "/data",
                                   "-p", std::to_string(home_.Port()),
                                   "-k", SocketDir(),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "max_connections=" + std::to_string(options_.maxConnections),
                                   "-c", "superuser_reserved_connections=0",
                                   "-c", "fsync=off",
                                   "-c", "shared_buffers=8MB",
                                   "-c", "logging_collector=off",
                                   "-c", "log_min_messages=warning"};
  if (options_.tls) {
    args.insert(args.end(), {"-c", "ssl=on", "-c", "ssl_cert_file=" + dir + "/server.crt", "-c",
                             "ssl_key_file=" + dir + "/server.key"});
  }
  const std::string log = dir + "/server.log";
  const std::string ping = fmt::format(
      "host={} port={} user=postgres dbname=postgres sslmode=disable passfile=/nonexistent/x gssencmode=disable "
      "connect_timeout=2",
      SocketDir(), home_.Port());
  // PQping needs no valid login and reports OK only once the server accepts connections, not while
  // it is still starting up.
  auto why = home_.Launch({.what = "postgres",
                           .args = AsServerAccount(args),
                           .outPath = log,
                           .env = kServerEnvironment,
                           .ready = [&] { return PQping(ping.c_str()) == PQPING_OK; },
                           .logPath = log,
                           .logTail = 3000});
  if (!why.empty()) return Err(why);
  return {};
}

// Each call is a new session, so a SET made in one call is gone in the next; AdminSession is for
// state that has to last.
Result<std::string> TestServer::Admin(std::string_view sql) const {
  PGconn* c = AdminConnect(SocketDir(), home_.Port());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return Errf("admin connection failed: {}", msg);
  }
  auto r = ExecSQL(c, sql);
  PQfinish(c);
  return r;
}

Result<std::unique_ptr<AdminSession>> AdminSession::Open(const TestServer& server) {
  std::unique_ptr<AdminSession> s(new AdminSession());
  PGconn* c = AdminConnect(server.SocketDir(), server.Port());
  // Stored before the status check so that the destructor also closes a connection that failed.
  s->conn_ = c;
  if (PQstatus(c) != CONNECTION_OK) return Errf("admin connection failed: {}", PQerrorMessage(c));
  return s;
}

AdminSession::~AdminSession() { PQfinish(static_cast<PGconn*>(conn_)); }

Result<std::string> AdminSession::Exec(std::string_view sql) { return ExecSQL(static_cast<PGconn*>(conn_), sql); }

int ClosedPort() { return testsupport::FreeLoopbackPort(); }

}  // namespace zelvora::collectors::postgres::testserver
