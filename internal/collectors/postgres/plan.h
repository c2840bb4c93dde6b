// Planning of one PostgreSQL connection attempt, before anything is dialled.
// Nothing here talks to a server: the only outside effects are the memory
// files of inline certificates and a look at the files named by path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/postgres/memory_files.h"
#include "internal/collectors/postgres/settings.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

// Paths handed to libpq where it must find nothing, so that it neither reads
// a password file nor falls back to files in the home directory.
inline constexpr const char* kNoFile = "/nonexistent/zelvora/none";

// What one connection attempt hands to libpq, worked out from the resolved
// settings: libpq keywords and values (every one that matters given
// explicitly), the memory files made for inline certificates, and the checks the
// attempt adds on its own.
struct Plan {
  std::vector<std::pair<std::string, std::string>> params;
  MemoryFiles files;
  std::string checkName;  // when set, the server's certificate must be valid for this name
  int timeoutSeconds = 0;  // connect_timeout; 0: bounded by the caller's token alone
  // A TCP host name we look up ourselves before libpq dials; empty for a
  // socket directory or a literal address.
  std::string lookupHost;
};

// Fails for settings no connection can be made with: an sslmode other than
// require, verify-ca, verify-full and disable (or empty), an inline
// certificate without its key, a connect_timeout that is not a whole number,
// an empty user name, a host or port libpq would read as a list.
[[nodiscard]] Status MakePlan(const Resolved& resolved, const Account& account, Plan& plan);

// Fails when a file the attempt hands to libpq by path (sslrootcert, sslcert,
// sslkey, given or defaulted) is anything but a regular file of at most 1 MiB,
// with "<setting>: <reason>" ("sslrootcert: not a regular file"). libpq opens
// these files blocking while it sets up TLS, so a FIFO would hold the attempt
// beyond every deadline. A missing file passes: libpq's own rules for it stand.
// Memory files of inline text and the paths we put in place of none are not
// checked. Opens each file without waiting and reads nothing.
[[nodiscard]] Status CheckNamedFiles(const Plan& plan);

// CheckNamedFiles for the files `connection` names once resolved against
// `env` and `account`, for the build of a collector. A string that does not
// resolve or plan passes: it fails at each connection attempt instead.
[[nodiscard]] Status CheckConnectionFiles(std::string_view connection, const Environment& env, const Account& account);

// Points the attempt at `addresses` (numeric texts, from our own lookup of
// plan.lookupHost): libpq dials each `hostaddr` in turn and keeps `host` for
// the TLS server name, the certificate check and its messages. libpq pairs
// the two lists entry by entry, so the name is repeated once per address.
// Repeated and empty addresses are dropped; fails when none is left.
[[nodiscard]] Status DialAddresses(Plan& plan, const std::vector<std::string>& addresses);

}  // namespace zelvora::collectors::postgres
