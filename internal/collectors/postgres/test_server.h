// Throwaway PostgreSQL 15 servers for tests: a data directory under /tmp made
// once per process by initdb and copied for each server, a free loopback
// port, a socket directory of its own, and roles for each password method.
// Run as root, every server program runs as the "postgres" account (the
// server refuses root); the process started is the server itself, stopped by
// its id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"
#include "tests/support/server_process.h"

namespace zelvora::collectors::postgres::testserver {

// Roles and their password method in pg_hba.conf (all over 127.0.0.1/32).
inline constexpr std::string_view kScramUser = "scram_user";  // scram-sha-256
inline constexpr std::string_view kMD5User = "md5_user";      // md5, stored as an MD5 hash
inline constexpr std::string_view kClearUser = "clear_user";  // password (clear text)
inline constexpr std::string_view kTrustUser = "trust_user";  // trust
inline constexpr std::string_view kPassword = "S3cr:et p@ss'w\\rd";

class TestServer {
 public:
  struct Options {
    bool tls = false;         // certificate for "localhost" from a throwaway authority
    int maxConnections = 20;  // superuser_reserved_connections is 0
  };

  // Why no server can be started here (a program is missing), or nullopt.
  static std::optional<std::string> Unavailable();
  static Result<std::unique_ptr<TestServer>> Start(Options options);

  // Stops the server and removes its directory.
  ~TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] int Port() const { return home_.Port(); }
  [[nodiscard]] std::string SocketDir() const { return home_.Dir() + "/sock"; }
  // The throwaway authority that signed the server's certificate, and one
  // that signed nothing here.
  [[nodiscard]] std::string CAFile() const { return home_.Dir() + "/ca.crt"; }
  [[nodiscard]] std::string OtherCAFile() const { return home_.Dir() + "/other-ca.crt"; }
  // A client certificate from the throwaway authority and its key.
  [[nodiscard]] std::string ClientCertFile() const { return home_.Dir() + "/client.crt"; }
  [[nodiscard]] std::string ClientKeyFile() const { return home_.Dir() + "/client.key"; }

  // Runs `sql` as the superuser over the socket; returns the first column of
  // the first row ("" when there is none) or the server's error.
  Result<std::string> Admin(std::string_view sql) const;

 private:
  TestServer() = default;
  Status Launch();

  Options options_;
  testsupport::ServerHome home_{SIGINT};  // fast shutdown: clients are disconnected
};

// A superuser session over a server's socket that stays open, for holding
// locks across a collector's pass.
class AdminSession {
 public:
  static Result<std::unique_ptr<AdminSession>> Open(const TestServer& server);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;
  Result<std::string> Exec(std::string_view sql);

 private:
  AdminSession() = default;
  void* conn_ = nullptr;  // PGconn
};

// A loopback port on which nothing listens (at the time of the call).
int ClosedPort();

}  // namespace zelvora::collectors::postgres::testserver
