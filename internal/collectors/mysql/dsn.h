// The connection strings operators write for MySQL and MariaDB monitors:
//
//   [user[:password]@][network[(address)]]/[dbname][?name=value[&name=value]...]
//
// ParseDSN reads and validates one string at once, with no I/O beyond looking
// up a time-zone name, and fills in every default, so a connection is made
// from the Config alone. Its error texts reach the agent's log as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mysql {

// The collation sent at login when the string names none.
inline constexpr std::string_view kDefaultCollation = "utf8mb4_general_ci";

enum class TLSMode {
  kOff,         // no TLS
  kVerify,      // TLS required, certificate and host name verified
  kSkipVerify,  // TLS required, certificate not verified
  kPreferred,   // TLS when the server offers it, not verified; plain otherwise
};

struct Config {
  std::string user;
  std::string password;
  std::string net;   // "tcp" when the string names none
  std::string addr;  // "host:port" for tcp (port always present), a socket path for unix
  std::string dbName;

  bool allowAllFiles = false;
  bool allowCleartextPasswords = false;
  // Also set by tls=preferred.
  bool allowFallbackToPlaintext = false;
  bool allowNativePasswords = true;
  bool allowOldPasswords = false;
  bool checkConnLiveness = true;
  bool clientFoundRows = false;
  // Set only when the string names one (possibly empty, which no connection
  // accepts); the login then uses it instead of kDefaultCollation and
  // "SET NAMES" adds it as COLLATE.
  std::optional<std::string> collation;
  bool columnsWithAlias = false;
  // Name/value pairs in the order given; a repeated name keeps its last value.
  std::vector<std::pair<std::string, std::string>> connectionAttributes;
  bool interpolateParams = false;
  std::string loc = "UTC";  // validated zone name: "UTC", "Local" or a zone database name
  int64_t maxAllowedPacket = int64_t{64} << 20;  // 0 or less: the server's own setting
  bool multiStatements = false;
  bool parseTime = false;
  std::chrono::nanoseconds readTimeout{0};  // 0 or less: none
  bool rejectReadOnly = false;
  std::string serverPubKey;
  std::chrono::nanoseconds timeTruncate{0};
  std::chrono::nanoseconds timeout{0};  // connecting; 0 or less: none
  TLSMode tls = TLSMode::kOff;
  // The host name a verified certificate must carry (empty when not verifying).
  std::string tlsServerName;
  std::chrono::nanoseconds writeTimeout{0};

  // Options the parser does not interpret, percent-decoded, applied to every
  // new session after login: "charset" through SET NAMES, the rest as system
  // variables in one SET statement.
  std::map<std::string, std::string> params;
};

[[nodiscard]] Result<Config> ParseDSN(std::string_view dsn);

}  // namespace zelvora::collectors::mysql
