/*
 * Drives a Trail by hand, with no server or client pool, and compares what it reports with the
 * exact text wanted. The test's own thread plays the command thread, and OnMonitor plays a
 * monitoring thread; which of the two makes a call decides its effect, because the trail files
 * failed opens by thread id. OnMonitor joins before it returns, so events arrive in the order
 * written and each case has one possible outcome.
 */
#include "internal/collectors/mongodb/trail.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/collectors/mongodb/library_error_test.h"
#include "internal/collectors/mongodb/reason.h"

namespace zelvora::collectors::mongodb {
namespace {

// What a monitoring thread does, on a thread of its own.
void OnMonitor(const std::function<void()>& events) { std::thread(events).join(); }

// The trail, driven the way the opener, the monitoring events and the
// command thread (this one) drive it.
TEST(MongoTrailTest, StandingFollowsTheCommandAndTheLatestServerFailure) {
  const auto refused = LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: a:1");
  const auto timedOut = LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4 bytes: socket error or timeout");
  // One script of events and the Standing it must leave behind; an empty wantFailure means that no
  // failure may be shown.
  struct Case {
    std::string name;
    std::function<void(Trail&)> events;
    std::string wantStep;
    std::string wantFailure;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](Trail&) {}, "selecting a server", ""},
      {"a check that failed to connect keeps the opener's words",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.Opening("a:1");
           // The failed open and the failed check share a thread, so the check takes over the
           // opener's text. That is why the wanted failure starts with "connecting to" and not
           // with "hello to".
           t.OpenFailed(OpenFailure(Peer{"a", "a:1", false, ""}, refused));
           t.CheckFailed("a:1", refused);
         });
       },
       "selecting a server", "connecting to a:1: Failed to connect to target host: a:1"},
      {"a check that failed after connecting",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.Opening("a:1");
           t.Opened();
           t.CheckFailed("a:1", timedOut);
         });
       },
       "selecting a server", "hello to a:1: Failed to read 4 bytes: socket error or timeout"},
      {"the latest failure of two servers",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] { t.CheckFailed("b:2", timedOut); });
         // Recorded second, so its seq is 2 against 1 for b:2, and the higher one is shown.
         OnMonitor([&] { t.CheckFailed("a:1", timedOut); });
       },
       "selecting a server", "hello to a:1: Failed to read 4 bytes: socket error or timeout"},
      {"a server that answered since is no longer a reason",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.CheckFailed("a:1", timedOut);
           t.CheckSucceeded("a:1");
         });
       },
       "selecting a server", ""},
      {"a server left out after answering, by what it answered as",
       [&](Trail& t) {
         // The name given here ends up in the wanted text, as ServerLeftOut words its reason with
         // the expected set.
         t.ExpectReplicaSet("rs0");
         t.CommandBegins();
         OnMonitor([&] {
           t.CheckSucceeded("a:1");
           t.ServerSeen("a:1", "Standalone", "");
           t.ServerLeftOut("a:1");
         });
       },
       "selecting a server",
       "hello to a:1: the server answered as Standalone, not as a member of replica set \"rs0\" (replicaSet)"},
      {"a server left out unseen keeps its check's failure",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.CheckFailed("a:1", timedOut);
           // The type "Unknown" makes ServerLeftOut return before it records anything, so the
           // timeout from the check above stays the reason.
           t.ServerSeen("a:1", "Unknown", "");
           t.ServerLeftOut("a:1");
         });
       },
       "selecting a server", "hello to a:1: Failed to read 4 bytes: socket error or timeout"},
      {"a lookup still unanswered while selecting is the step",
       [&](Trail& t) {
         t.CommandBegins();
         // No LookedUp follows, so the name stays in flight. It lengthens the step and leaves
         // lastFailure empty, since a slow lookup is not yet a failure.
         OnMonitor([&] { t.LookingUp("db.example"); });
       },
       "selecting a server: lookup db.example", ""},
      {"a lookup that ended is not",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.LookingUp("db.example");
           t.LookedUp("db.example");
         });
       },
       "selecting a server", ""},
      {"an opener's failure not yet reported by the library's check",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.LookingUp("db.example");
           t.LookedUp("db.example");
           t.Opening("db.example:1");
           // No CheckFailed follows, so the list of server failures is empty and Now falls back to
           // the failed open still waiting under the monitor's thread.
           t.OpenFailed(Error{"lookup db.example: context deadline exceeded", ErrorKind::kUnavailable});
         });
       },
       "selecting a server", "lookup db.example: context deadline exceeded"},
      {"a failure says more than a lookup in flight",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] {
           t.LookingUp("db.example");
           t.CheckFailed("a:1", timedOut);
         });
       },
       "selecting a server", "hello to a:1: Failed to read 4 bytes: socket error or timeout"},
      {"the command's own connection, then the command",
       [&](Trail& t) {
         t.CommandBegins();
         OnMonitor([&] { t.CheckFailed("a:1", timedOut); });
         // Called on the command thread, unlike the openings inside OnMonitor, so it moves the
         // step and ends the selection. The failure of a:1 is still recorded, but it is no longer
         // shown.
         t.Opening("a:1");
       },
       "connecting to a:1", ""},
      {"the command's connection open, its handshake running",
       [&](Trail& t) {
         t.CommandBegins();
         t.Opening("a:1");
         t.Opened();
       },
       "handshake and authentication with a:1", ""},
      {"the command sent",
       [&](Trail& t) {
         t.CommandBegins();
         t.Opening("a:1");
         t.Opened();
         t.CommandSent("serverStatus");
       },
       "serverStatus", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trail trail;
    tc.events(trail);
    const Trail::Standing now = trail.Now();
    EXPECT_EQ(now.step, tc.wantStep);
    EXPECT_EQ(now.lastFailure, tc.wantFailure);
  }
}

// The same thread fails an open, begins a new command and finds the failure gone; then another
// thread's failure must stay invisible to it.
TEST(MongoTrailTest, CommandOpenFailureIsTheCommandThreadsOwn) {
  Trail trail;
  trail.CommandBegins();
  trail.OpenFailed(Error{"connecting to a:1: refused", ErrorKind::kUnavailable});
  ASSERT_TRUE(trail.CommandOpenFailure().has_value());
  EXPECT_EQ(trail.CommandOpenFailure()->message, "connecting to a:1: refused");
  trail.CommandBegins();
  EXPECT_FALSE(trail.CommandOpenFailure().has_value());
  // A monitoring thread's failed open is not the command's.
  std::thread monitor([&] { trail.OpenFailed(Error{"connecting to b:2: refused", ErrorKind::kUnavailable}); });
  // Joined before the check, so that the monitor's failure is surely recorded and the expectation
  // below cannot pass merely because it had not arrived.
  monitor.join();
  EXPECT_FALSE(trail.CommandOpenFailure().has_value());
}

// A pass ends at once only while every watched server's latest connection
// was refused recently enough; anything else leaves it to the selection.
TEST(MongoTrailTest, RefusedByAllNeedsAFreshRefusalFromEveryWatchedServer) {
  using SteadyClock = std::chrono::steady_clock;
  const auto connectFailed = LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host");
  const auto timedOut = LibraryError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4 bytes: socket error or timeout");
  // Both calls have to run on one thread: the check finds the refusal under its own thread id and
  // carries the refused flag into the server's entry. On two threads the check would be recorded
  // as not refused.
  auto refusedCheck = [&](Trail& t, const std::string& host) {
    OnMonitor([&] {
      t.OpenFailed(Refused(Peer{"h", host, false, ""}), true);
      t.CheckFailed(host, connectFailed);
    });
  };
  struct Case {
    std::string name;
    std::function<void(Trail&)> events;
    bool sinceLater;   // ask about refusals after the events instead of before
    std::string want;  // empty: none
  };
  const std::vector<Case> cases = {
      {"nothing watched", [&](Trail& t) { refusedCheck(t, "a:1"); }, false, ""},
      {"the one watched server refused",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         refusedCheck(t, "a:1");
       },
       false, "connecting to a:1: connection refused"},
      {"both watched servers refused",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         t.ServerWatched("b:2");
         // b:2 refuses first, yet the wanted text starts with a:1, because the reasons follow the
         // order of the watched set and not that of arrival.
         refusedCheck(t, "b:2");
         refusedCheck(t, "a:1");
       },
       false, "connecting to a:1: connection refused; connecting to b:2: connection refused"},
      {"one of two not tried yet",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         t.ServerWatched("b:2");
         refusedCheck(t, "a:1");
       },
       false, ""},
      {"one of two timed out instead",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         t.ServerWatched("b:2");
         refusedCheck(t, "a:1");
         OnMonitor([&] { t.CheckFailed("b:2", timedOut); });
       },
       false, ""},
      {"a failed connect the probe did not see refused",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         OnMonitor([&] {
           // The library error is the same as in refusedCheck, but the refused flag is left at its
           // default of false, and it is the flag that RefusedByAll goes by.
           t.OpenFailed(OpenFailure(Peer{"a", "a:1", false, ""}, connectFailed));
           t.CheckFailed("a:1", connectFailed);
         });
       },
       false, ""},
      {"refused, then answering",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         refusedCheck(t, "a:1");
         // Called on the test's thread and not on a monitor's: success clears the failure by host,
         // whichever thread reports it.
         t.CheckSucceeded("a:1");
       },
       false, ""},
      {"refused before the time asked about",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         refusedCheck(t, "a:1");
       },
       true, ""},
      {"the refusing server left the deployment, the other refused",
       [&](Trail& t) {
         t.ServerWatched("a:1");
         t.ServerWatched("b:2");
         refusedCheck(t, "b:2");
         // a:1 has no failure at all, which would block the answer while it is watched. Once it is
         // left out, the refusal by b:2 is enough.
         t.ServerLeftOut("a:1");
       },
       false, "connecting to b:2: connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Trail trail;
    const auto before = SteadyClock::now();
    tc.events(trail);
    // A refusal at exactly the time asked about still counts as fresh, so the later time is pushed
    // 1 ms past the events to make every refusal older. The earlier time was taken before the
    // events, so none of them can be older than it.
    const auto since = tc.sinceLater ? SteadyClock::now() + std::chrono::milliseconds(1) : before;
    const auto got = trail.RefusedByAll(since);
    EXPECT_EQ(got.has_value(), !tc.want.empty());
    if (got) {
      EXPECT_EQ(got->message, tc.want);
    }
  }
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
