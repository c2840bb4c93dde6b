// What every connection of one MySQL or MariaDB monitor shares, worked out
// once from its parsed connection string: where to dial, the character set
// and collation, the allowed authentication methods and the statements that
// set up each new session. Pure: nothing here opens a connection.
#pragma once

#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/collectors/mysql/dsn.h"
#include "internal/collectors/mysql/reason.h"

namespace zelvora::collectors::mysql {

// Everything a connection needs, worked out once from the Config. Errors
// that concern the server side of the string (an unknown collation, a
// network the library cannot dial) fail every connection attempt, not the
// parse, so they are kept here.
struct Settings {
  Config cfg;
  std::optional<std::string> setupError;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  std::string host;  // empty for a Unix socket
  unsigned int port = 0;
  std::string socketPath;
  std::string charsetName;        // character set sent at login
  std::string collationStatement;  // "SET NAMES ... COLLATE ..." when the collation is not its set's default
  std::string restrictedAuth;
  std::vector<std::string> charsets;  // the "charset" option, tried in order
  std::string sessionStatement;       // "SET a = b, ..." for the other unknown options
  std::string sessionLabel;           // "system variables a, b": names only, values may be secret
  Destination to;                     // where connections go, as reasons name it
  bool lookedUp = false;              // the host is a name the library looks up
};

// Works the settings out from `cfg`, which they keep. Never fails: what no
// connection can be made with is kept in setupError.
[[nodiscard]] std::shared_ptr<const Settings> MakeSettings(Config cfg);

}  // namespace zelvora::collectors::mysql
