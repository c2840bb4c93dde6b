// Every time bound the agent puts on work it does not control (a server, the
// network, a library call, a helper it started), in one place. Each line says
// what it bounds and who enforces it. Intervals that pace the agent (the
// tick, the window, the reload period) are not bounds and live with the run
// loop's options.
//
// Only durations here, no project types: collectors, the manager, the sender,
// the agent, the commands and the platform rooms below them may all include
// this header.
#pragma once

#include <chrono>

namespace zelvora::bounds {

// One database pass, connecting and logging in included; one tick's passes
// share one deadline of this length. The caller makes the pass token with it
// (dbmanager/manager.cpp RunPassesSideBySide, collectors::CollectInto) and no
// engine wraps it again; the Redis client's dial/read/write limits and
// MongoDB's connect/selection/socket time-outs are set to it as well
// (redis/redis.cpp New, mongodb/client.cpp).
inline constexpr std::chrono::seconds kPassLimit{3};

// One delivery of a snapshot, the PUT and its connection included: libcurl's
// time-out, set by platform/http/client.cpp from the sender's limit
// (sender/http.cpp).
inline constexpr std::chrono::milliseconds kDeliveryLimit{5000};

// The delivery of the partial window at shutdown, under a fresh root token:
// agent/agent.cpp Run (Options::finalDelivery).
inline constexpr std::chrono::seconds kFinalDeliveryLimit{2};

// Opening a MongoDB client; only a +srv string's seed-list lookup can make
// it wait: mongodb/mongodb.cpp New, under the build token.
inline constexpr std::chrono::seconds kOpenLimit{5};

// Tearing down a MongoDB collector's client pool: mongodb/mongodb.cpp Close,
// through cancel::RunBounded.
inline constexpr std::chrono::seconds kCloseLimit{2};

// One probe of a MongoDB server whose check failed, its lookup included: a
// refusal or a first answer comes back within one round trip, and the
// library's monitoring thread that runs it waits for it before its next
// check (mongodb/client.cpp).
inline constexpr std::chrono::milliseconds kProbeLimit{500};

// One attempt to stop a MySQL statement a pass abandoned, its own connecting
// and logging in included: mysql/killer.cpp, configured by mysql/conn.cpp.
inline constexpr std::chrono::milliseconds kKillLimit{1000};

// An attempt to stop a statement returns soon after its token ends; this much
// more than kKillLimit is allowed for it before it counts as stuck and one
// waiting at destruction gives up on it: mysql/killer.cpp.
inline constexpr std::chrono::milliseconds kKillReturnSlack{250};

// A PostgreSQL cancel request, run in a forked child: the child's own alarm
// and the parent's reaping (postgres/conn.cpp CancelHelper).
inline constexpr std::chrono::seconds kCancelChildLimit{10};

// How long closing a PostgreSQL collector waits for a cancel request under
// way before ending it: postgres/postgres.cpp Close.
inline constexpr std::chrono::milliseconds kCancelGrace{1000};

// Unacknowledged data on a PostgreSQL connection and on libpq's cancel
// request: the kernel, through libpq's tcp_user_timeout (postgres/conn.cpp).
inline constexpr std::chrono::milliseconds kTCPUserTimeout{10000};

// How long the process waits at exit for bounded calls abandoned earlier
// (platform/cancel/bounded.cpp, Stragglers). Work that finishes soon after its
// caller gave up (a teardown just past its bound) is let finish; a thread
// still waiting after this is parked on a peer that does not answer (a name
// server gone silent) and would hold a shutdown past its bound for nothing.
inline constexpr std::chrono::seconds kExitWait{1};

// The age past which `zelvora status` no longer trusts the status file the
// running agent rewrites: status/verdict.cpp.
inline constexpr std::chrono::minutes kStaleAfter{3};

}  // namespace zelvora::bounds
