// Connection settings of a PostgreSQL monitor: the two connection-string
// forms (URL and key/value), the client's environment variables, built-in
// defaults and the password file, resolved into the full set of settings for
// one connection attempt. Everything here is pure apart from reading the
// password file; the environment comes in as a snapshot, so nothing consults
// the live process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

// Setting name → value; a name that is absent is unset, which differs from
// an empty value.
using Settings = std::map<std::string, std::string, std::less<>>;

// The client's variables as they stood when the snapshot was taken: the
// setting variables, the refused ones, and PGPASSFILE, HOME and USER. Only
// variables that were present are held (an empty value counts as present).
struct Environment {
  std::map<std::string, std::string, std::less<>> vars;

  [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
  // Reads every variable named above from the process environment.
  static Environment FromProcess();
};

// The operating-system account the agent runs as; empty fields when unknown.
struct Account {
  std::string name;
  std::string home;

  static Account Current();
};

// True for strings of the URL form ("postgres://" or "postgresql://",
// exactly in lower case).
[[nodiscard]] bool IsURLForm(std::string_view s);

// Rewrites a URL-form string into key/value text: name='value' items, quotes
// and backslashes escaped, sorted byte-wise, joined with single blanks. Fails
// when the string does not parse as a URI.
[[nodiscard]] Result<std::string> URLToKeyValue(std::string_view url);

// Reads key/value text; a later setting of a name replaces an earlier one.
[[nodiscard]] Result<Settings> ParseKeyValue(std::string_view text);

// The result of resolving one connection attempt. `settings` holds every
// setting in force after defaults, environment, string and the checks; the
// password only when one was found (string, PGPASSWORD or password file).
struct Resolved {
  Settings settings;
  bool unixSocket = false;
  std::string socketPath;  // the socket file, for a Unix-domain connection
};

// Resolves the settings of one connection attempt from the connection string,
// the environment snapshot and the account, reading the password file when
// no password was given.
[[nodiscard]] Result<Resolved> Resolve(std::string_view connection, const Environment& env, const Account& account);

// The password file to consult: PGPASSFILE when not empty, else .pgpass in
// HOME, else in the account's home directory; nullopt when none is known.
[[nodiscard]] std::optional<std::string> PasswordFilePath(const Environment& env, const Account& account);

// Looks a password up in a password file. `local` is true when the connection
// goes to a Unix socket or the host is empty, letting a "localhost" host field
// match. A file open to group or others (or executable by its owner), or one
// that cannot be read, yields nothing.
[[nodiscard]] std::optional<std::string> LookupPassword(const std::string& path, std::string_view host,
                                                        std::string_view port, std::string_view dbname,
                                                        std::string_view user, bool local);

}  // namespace zelvora::collectors::postgres
