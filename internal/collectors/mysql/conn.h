// Connections to MySQL and MariaDB servers for the shared SQL pool, on MariaDB
// Connector/C. Every network step runs through the library's non-blocking
// calls, waiting for no longer than the statement's token allows and waking
// at once when it is cancelled; over TLS the library blocks inside its TLS
// layer, so a watchdog shuts the socket down at the deadline (or at the
// cancellation) instead. A connection cut short is never reused.
//
// A failed opening or statement says at which step it failed and why
// (reason.h): "lookup db.example: ...", "connecting to 127.0.0.1:3306:
// connection refused", "SHOW GLOBAL STATUS: context deadline exceeded". A
// caller that gives up on an opening still in progress names the step too.
//
// Diagnostics of the client (a pooled connection found dead before reuse) go
// to standard error as lines beginning "[mysql] ", followed by the date, the
// time and the source position. Nothing else is written.
#pragma once

#include <memory>

#include "internal/collectors/mysql/dsn.h"
#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::collectors::mysql {

// Sets up the client library once per process; safe to call from any thread
// and any number of times. The library's own set-up is not thread-safe, so a
// program should still make the first call (or mysql_library_init) before it
// starts threads. It also makes the process ignore SIGPIPE.
void InitLibrary();

// Opens connections for one parsed connection string. Connect may be called
// from several threads at once (connections are opened one at a time); the
// connections it returns may outlive it. Connect returns once its token ends,
// whatever the name lookup does: opening runs on a helper thread that is
// abandoned then and finishes on its own (see sql/helper_connector.h);
// destroying the connector waits for no helper.
[[nodiscard]] std::unique_ptr<sqlpool::Connector> NewConnector(Config cfg);

}  // namespace zelvora::collectors::mysql
