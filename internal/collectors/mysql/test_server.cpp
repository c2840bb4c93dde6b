/*
 * Builds and runs a MariaDB server from the installed programs. Start makes the directory, an
 * optional certificate and the data files, picks a port, launches mariadbd and then creates the
 * monitoring account and a small table. Short-lived programs go through Run, which waits for them
 * and collects their output, while home_ looks after the server process. Admin logs in as root
 * over the socket; the readiness check, the setup and GlobalStatus all rest on it.
 */
#include "internal/collectors/mysql/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/text/number.h"

extern char** environ;

namespace zelvora::collectors::mysql::testserver {
namespace {

// ChownTo and both --user options must use the same account, or the server could not open its own
// files.
constexpr std::string_view kServerAccount = "nobody";

using testsupport::FindProgram;

// Runs a program, waits for it and returns its exit status with standard
// output and standard error together in `output`.
Result<int> Run(const std::vector<std::string>& args, std::string& output) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2
  // below lack the flag and stay open as its outputs.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so callers pass what FindProgram returned as the first
  // argument.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Errf("cannot start {}", args[0]);
  }
  output.clear();
  char buf[4096];
  // End of file comes only once every write end is closed, hence the close of the parent's copy
  // above. Reading must also come before waitpid: a program that filled the pipe would block and
  // never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137, so callers
  // that test for zero see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool SocketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  // The address was zeroed and the path is shorter than sun_path, so a closing zero byte remains.
  // On Linux, with 108 bytes, 107 characters still fit.
  std::copy(path.begin(), path.end(), a.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Status ChownTo(const std::string& path, std::string_view account) {
  // GiveTo reports failure as text; an empty string means success.
  if (auto why = testsupport::GiveTo(path, account, false); !why.empty()) return Err(why);
  return {};
}

}  // namespace

std::optional<std::string> TestServer::Unavailable(bool tls) {
  // Start calls this first, so the FindProgram results dereferenced later hold a value.
  for (const char* p : {"mariadbd", "mariadb-install-db", "mariadb"}) {
    if (!FindProgram(p)) return fmt::format("{} is not installed (Debian package mariadb-server)", p);
  }
  if (tls && !FindProgram("openssl")) return "openssl is not installed (Debian package openssl)";
  return std::nullopt;
}

Result<std::unique_ptr<TestServer>> TestServer::Start(Options options) {
  if (auto why = Unavailable(options.tls)) return Err(*why);
  // The constructor is private, out of make_unique's reach. Any early return below destroys the
  // object and with it the directory.
  std::unique_ptr<TestServer> s(new TestServer());
  s->options_ = options;
  s->asRoot_ = ::geteuid() == 0;
  if (!s->home_.MakeDir("/tmp/zelvora-mysql-")) return Err("mkdtemp failed");
  const std::string& dir = s->home_.Dir();
  if (s->asRoot_) {
    ZELVORA_TRY(ChownTo(dir, kServerAccount));
  }

  std::string out;
  if (options.tls) {
    auto rc = Run({*FindProgram("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
                   dir + "/cert.pem", "-days", "2", "-subj", "/CN=zelvora-test"},
                  out);
    if (!rc || *rc != 0) return Errf("openssl req failed: {}", out);
    if (s->asRoot_) {
      // Files that openssl made as root belong to root, and the server must read the key under its
      // own account.
      for (const char* f : {"/key.pem", "/cert.pem"}) {
        ZELVORA_TRY(ChownTo(dir + f, kServerAccount));
      }
    }
  }

  // The "normal" method gives root a password login with an empty password instead of tying it to
  // the system user, so Admin works whoever runs the tests.
  std::vector<std::string> install = {*FindProgram("mariadb-install-db"),
                                      "--no-defaults",
                                      "--datadir=" + dir + "/data",
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db",
                                      "--innodb-log-file-size=4M",
                                      "--innodb-buffer-pool-size=16M"};
  if (s->asRoot_) install.push_back("--user=" + std::string(kServerAccount));
  auto rc = Run(install, out);
  if (!rc || *rc != 0) return Errf("mariadb-install-db failed: {}", out);

  s->home_.PickPort();
  // Returns only after a query has succeeded, so the setup below needs no retries.
  ZELVORA_TRY(s->Launch());
  // The client stops at the first failing statement and exits non-zero, which Admin turns into an
  // error. seq_1_to_500 comes from MariaDB's sequence engine and gives 500 rows of 200 characters,
  // 100,000 in all.
  auto setup = s->Admin(fmt::format(
      "CREATE USER '{0}'@'%' IDENTIFIED BY '{1}';"
      "CREATE DATABASE zelvora_t;"
      "CREATE TABLE zelvora_t.filler (id INT PRIMARY KEY, v VARCHAR(200)) ENGINE=InnoDB;"
      "USE zelvora_t;"
      "INSERT INTO filler SELECT seq, REPEAT('x', 200) FROM seq_1_to_500;"
      "GRANT SELECT ON zelvora_t.* TO '{0}'@'%';",
      kMonitorUser, kMonitorPassword));
  ZELVORA_TRY(setup);
  return s;
}

Status TestServer::Launch() {
  const std::string& dir = home_.Dir();
  // The MariaDB programs accept --no-defaults only as the first option; it keeps the machine's own
  // configuration files out.
  std::vector<std::string> args = {*FindProgram("mariadbd"),
                                   "--no-defaults",
                                   "--datadir=" + dir + "/data",
                                   "--port=" + std::to_string(home_.Port()),
                                   "--bind-address=127.0.0.1",
                                   "--socket=" + Socket(),
                                   "--pid-file=" + dir + "/mariadbd.pid",
                                   "--log-error=" + dir + "/error.log",
                                   "--skip-name-resolve",
                                   "--innodb-log-file-size=4M",
                                   "--innodb-buffer-pool-size=16M",
                                   "--innodb-use-native-aio=0"};
  // Started as root the server changes to this account by itself, so the
  // process started here is the server and can be stopped by its id.
  if (asRoot_) args.push_back("--user=" + std::string(kServerAccount));
  if (options_.tls) {
    args.push_back("--ssl-cert=" + dir + "/cert.pem");
    args.push_back("--ssl-key=" + dir + "/key.pem");
  }
  // The cheap connect comes first, so the client program is not started until something listens on
  // the socket.
  auto why = home_.Launch({.what = "mariadbd",
                           .args = args,
                           .outPath = dir + "/server.out",
                           .ready = [this] { return SocketAnswers(Socket()) && Admin("SELECT 1"); },
                           .logPath = dir + "/error.log"});
  if (!why.empty()) return Err(why);
  return {};
}

void TestServer::Kill() { home_.Process().Kill(); }

Status TestServer::Restart() {
  // The old process must be gone first, as two servers cannot share one data directory and port.
  home_.Stop();
  return Launch();
}

std::string TestServer::MonitorDSN(std::string_view rest) const {
  // The password contains ':', '@' and '/' and goes in unescaped, so a parser cannot simply split
  // at the first '@' or '/'.
  return fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", kMonitorUser, kMonitorPassword, home_.Port(), rest);
}

Result<std::string> TestServer::Admin(std::string_view sql) const {
  std::string out;
  // No shell is involved, so quotes in the SQL need no escaping. Run merges standard error, so
  // client warnings would appear in the result too.
  auto rc = Run({*FindProgram("mariadb"), "--no-defaults", "--protocol=socket", "--socket=" + Socket(), "--user=root",
                 "--batch", "--skip-column-names", "--execute=" + std::string(sql)},
                out);
  ZELVORA_TRY(rc);
  if (*rc != 0) return Errf("mariadb client exited with {}: {}", *rc, out);
  return out;
}

Result<uint64_t> TestServer::GlobalStatus(std::string_view name) const {
  auto out = Admin(fmt::format("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '{}'", name));
  ZELVORA_TRY(out);
  // The client ends the row with a newline, so "42\n" must become "42" before parsing. A name the
  // server does not know gives no row and leaves this empty.
  std::string v = *out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  auto n = text::ParseUint64(v);
  if (!n) return Errf("status {} reads {}", name, v);
  return *n;
}

}  // namespace zelvora::collectors::mysql::testserver
