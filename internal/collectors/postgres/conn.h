// Connections to PostgreSQL servers on libpq for the shared SQL pool. The
// settings of each attempt are resolved by our own code (settings.h) and
// handed to libpq explicitly, every one of them, so that nothing depends on
// libpq reading the environment or a password file by itself. Host names are
// looked up by us, bounded by the token, and handed to libpq as addresses
// (libpq's own lookup runs inside its connect step, out of reach of any
// deadline). Connecting and every statement run through libpq's non-blocking
// calls, waited for no longer than the token allows; a statement cut off by
// the deadline is cancelled on the server from a child process and its
// connection is never reused. From its first read on, libpq talks to the
// server through a relay (relay.h) that hands it no more than a few megabytes
// while setting up and per statement, since libpq itself holds whatever a
// server sends.
#pragma once

#include <memory>
#include <string>

#include "internal/collectors/postgres/cancel.h"
#include "internal/collectors/postgres/settings.h"
#include "internal/platform/net/resolver.h"
#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::collectors::postgres {

// Opens connections for one connection string, resolving it anew from `env`
// and the current account at every attempt. The connections may outlive the
// connector; all of them share `helper`. Host names are looked up through
// `resolver` (the system's lookup on a resolver of the connector's own when
// null), bounded by the attempt's token.
[[nodiscard]] std::unique_ptr<sqlpool::Connector> NewConnector(std::string connection,
                                                               std::shared_ptr<const Environment> env,
                                                               std::shared_ptr<CancelHelper> helper,
                                                               std::shared_ptr<net::Resolver> resolver = nullptr);

}  // namespace zelvora::collectors::postgres
