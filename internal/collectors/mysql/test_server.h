// A throwaway MariaDB server for tests: its own data directory under /tmp, a
// free loopback port and a socket inside that directory. Run as root, the
// server drops to the "nobody" account (it refuses to run as root). It has an
// administrator "root" reachable without password through the socket only,
// and a monitoring account with a password that may read one small schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"
#include "tests/support/server_process.h"

namespace zelvora::collectors::mysql::testserver {

inline constexpr std::string_view kMonitorUser = "monitor";
inline constexpr std::string_view kMonitorPassword = "Mon:p@ss/w0rd";

class TestServer {
 public:
  struct Options {
    bool tls = false;  // a self-signed certificate made with the openssl command
  };

  // Why no server can be started here (a program is missing), or nullopt.
  static std::optional<std::string> Unavailable(bool tls);
  static Result<std::unique_ptr<TestServer>> Start(Options options);

  // Stops the server and removes its directory.
  ~TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Ends the server abruptly, as a crash would.
  void Kill();
  // Starts it again on the same port and data; waits until it answers.
  Status Restart();

  [[nodiscard]] int Port() const { return home_.Port(); }
  [[nodiscard]] std::string Socket() const { return home_.Dir() + "/sock"; }
  // "monitor:<password>@tcp(127.0.0.1:<port>)/" followed by `rest`.
  [[nodiscard]] std::string MonitorDSN(std::string_view rest = "") const;

  // Runs statements as the administrator with the command-line client and
  // returns its output: rows as lines, columns separated by tabs, no header.
  Result<std::string> Admin(std::string_view sql) const;
  // One unsigned global status counter, read as the administrator.
  Result<uint64_t> GlobalStatus(std::string_view name) const;

 private:
  TestServer() = default;
  Status Launch();

  Options options_;
  bool asRoot_ = false;
  testsupport::ServerHome home_;
};

}  // namespace zelvora::collectors::mysql::testserver
