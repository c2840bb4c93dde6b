/*
 * Drives a Tracker through list reloads, monitor passes, deliveries and a stop, and compares what
 * comes out: the document from Current(), the Dirty() flag, and the lines handed to the change
 * log. A pass names its monitor by the generation of the installed list and a zero-based index
 * into it, so ListReloaded() has to come before PassEnded(). MarkWritten() clears the flag, which
 * makes a later Dirty() speak only of the calls in between. The fixture's lines_ outlives each
 * tracker made in a test, so table tests that compare lines clear it before every case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/status/allocation_count.h"
#include "internal/status/status.h"

namespace zelvora::status {
namespace {

using namespace std::chrono_literals;
using State = Monitor::State;
using Outcome = MonitorList::Outcome;

// 2027-01-02 13:00:00 UTC. Times are passed in rather than read from a clock, so expected times
// are exact offsets from this one.
const WallTime kT0 = WallTime(std::chrono::sys_days(std::chrono::year{2027} / 1 / 2)) + 13h;

// An empty fourth field is what marks the entry as built. The "masked:" text is what the document
// shows as the monitor's url, which lets a test tell it from the raw one.
ListReload::Entry Built(std::string driver, std::string raw) {
  return {driver, "masked:" + raw, raw, std::nullopt};
}
ListReload::Entry NotBuilt(std::string driver, std::string raw, std::string why) {
  return {driver, "masked:" + raw, raw, why};
}

// Entries keep the order given here, and a pass refers to them by that order. Tests of other
// outcomes start from this result and overwrite outcome and error afterwards.
ListReload Loaded(uint64_t generation, std::vector<ListReload::Entry> entries, WallTime at = kT0) {
  ListReload r;
  r.generation = generation;
  r.at = at;
  r.outcome = Outcome::kLoaded;
  r.entries = std::move(entries);
  return r;
}

// A default-constructed Status is a success.
Status Ok() { return {}; }
Status Fail(std::string why) { return Err(ErrorKind::kUnavailable, std::move(why)); }

class TrackerTest : public ::testing::Test {
 protected:
  Tracker Make() {
    Tracker::Options o;
    o.version = "1.2.3";
    o.pid = 4242;
    o.started = kT0;
    o.listPath = "/etc/zelvora/databases.json";
    // The line arrives as a view and is copied into lines_. The lambda holds the fixture's
    // address, so a tracker from Make() must not outlive the test that made it.
    o.changeLog = [this](std::string_view line) { lines_.emplace_back(line); };
    return Tracker(std::move(o));
  }
  std::vector<std::string> lines_;
};

// A new tracker is dirty before any event, so a first document gets written even if nothing
// happens. It already says running, with the list not read and no delivery attempted.
TEST_F(TrackerTest, StartsWithNothingKnownAndDirty) {
  Tracker t = Make();
  const Document& d = t.Current();
  EXPECT_TRUE(t.Dirty());
  EXPECT_EQ(d.version, "1.2.3");
  EXPECT_EQ(d.pid, 4242);
  EXPECT_EQ(d.started, kT0);
  EXPECT_TRUE(d.running);
  EXPECT_EQ(d.list.path, "/etc/zelvora/databases.json");
  EXPECT_EQ(d.list.outcome, Outcome::kNotRead);
  EXPECT_TRUE(d.monitors.empty());
  EXPECT_FALSE(d.delivery.lastAttempt.has_value());
  EXPECT_FALSE(d.delivery.Failing());
}

// One monitor's passes, one step after another; after each step Dirty() is
// checked and the document marked written.
TEST_F(TrackerTest, PassesTurnStatesWithOneLinePerTransition) {
  // One pass and whether it must make the document worth writing again.
  struct Step {
    std::optional<std::string> failure;  // none: the pass answered
    bool wantDirty;
  };
  // The want fields after the steps describe the monitor after the last step; wantLines holds all
  // lines of the whole case in order.
  struct Case {
    const char* name;
    std::string driver;
    std::string raw;
    std::vector<Step> steps;
    State want;
    uint64_t wantFailures;
    std::string wantError;
    std::vector<std::string> wantLines;
  };
  const std::string url = "redis://127.0.0.1:1/0";
  // In "from ok to failing and back", the first answer is dirty, the first "timed out" is dirty
  // and logged, the next two only raise the count to 3, and the answer resets it to 0 and logs
  // "after 3 failures". In the password case the repeat must be recognized although the stored
  // text has xxxxx where the incoming one has the password. In the quoting case only the line is
  // escaped; the document keeps the real newline.
  const std::vector<Case> cases = {
      {"a first answer leaves pending", "redis", url, {{{}, true}}, State::kOK, 0, "", {}},
      {"answers after the first write nothing", "redis", url, {{{}, true}, {{}, false}, {{}, false}}, State::kOK, 0,
       "", {}},
      {"the same failure again writes nothing and logs once",
       "redis",
       url,
       {{"connection refused", true}, {"connection refused", false}, {"connection refused", false}},
       State::kFailing,
       3,
       "connection refused",
       {"monitor 1 (redis): failing: connection refused"}},
      {"from ok to failing and back",
       "redis",
       url,
       {{{}, true}, {"timed out", true}, {"timed out", false}, {"timed out", false}, {{}, true}},
       State::kOK,
       0,
       "",
       {"monitor 1 (redis): failing: timed out", "monitor 1 (redis): ok again after 3 failures"}},
      {"one failure is said in the singular",
       "redis",
       url,
       {{"refused", true}, {{}, true}},
       State::kOK,
       0,
       "",
       {"monitor 1 (redis): failing: refused", "monitor 1 (redis): ok again after 1 failure"}},
      {"a new reason while failing is written but not logged",
       "redis",
       url,
       {{"connection refused", true}, {"auth failed", true}, {"auth failed", false}},
       State::kFailing,
       3,
       "auth failed",
       {"monitor 1 (redis): failing: connection refused"}},
      {"the password in a reason is masked in the document and the line",
       "redis",
       "redis://:s3cretpw@127.0.0.1:1/0",
       {{"WRONGPASS for s3cretpw", true}, {"WRONGPASS for s3cretpw", false}},
       State::kFailing,
       2,
       "WRONGPASS for xxxxx",
       {"monitor 1 (redis): failing: WRONGPASS for xxxxx"}},
      {"a driver and a reason that could forge a line are quoted",
       "re\ndis",
       url,
       {{"bad\nline", true}},
       State::kFailing,
       1,
       "bad\nline",
       {"monitor 1 (\"re\\ndis\"): failing: \"bad\\nline\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Tracker t = Make();
    t.ListReloaded(Loaded(7, {Built(c.driver, c.raw)}));
    // Clears the dirt left by the new tracker and the reload, so that the first step's Dirty() is
    // about the pass alone.
    t.MarkWritten();
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      // Step 0 ends at kT0 + 5s and took 1500us, step 1 at kT0 + 10s with 1501us. Distinct values
      // show that each pass replaces the previous one's.
      const WallTime at = kT0 + std::chrono::seconds(5 * (i + 1));
      t.PassEnded(7, 0, s.failure ? Fail(*s.failure) : Ok(), std::chrono::microseconds(1500 + i), at);
      EXPECT_EQ(t.Dirty(), s.wantDirty);
      t.MarkWritten();
      const Monitor& m = t.Current().monitors[0];
      // Time and duration move on with every pass, even one that leaves the document clean. What
      // Current() shows can therefore be newer than what was last written.
      EXPECT_EQ(m.lastPass, at);
      EXPECT_EQ(m.lastPassTook, std::chrono::microseconds(1500 + i));
    }
    const Monitor& m = t.Current().monitors[0];
    EXPECT_EQ(m.state, c.want);
    EXPECT_EQ(m.consecutiveFailures, c.wantFailures);
    EXPECT_EQ(m.error, c.wantError);
    // failingSince must be present exactly while the monitor is failing; a recovery has to clear
    // it.
    EXPECT_EQ(m.failingSince.has_value(), c.want == State::kFailing);
    EXPECT_EQ(lines_, c.wantLines);
  }
}

// Failures at 5s and 10s are one run, which keeps 5s. The answer at 15s ends it, so the failure at
// 20s starts a new run with its own time and a count of 1.
TEST_F(TrackerTest, FailingSinceIsTheFirstFailureOfTheRun) {
  Tracker t = Make();
  t.ListReloaded(Loaded(1, {Built("mysql", "u:p@tcp(h)/db")}));
  t.PassEnded(1, 0, Fail("one"), 1ms, kT0 + 5s);
  t.PassEnded(1, 0, Fail("two"), 1ms, kT0 + 10s);
  EXPECT_EQ(t.Current().monitors[0].failingSince, kT0 + 5s);
  t.PassEnded(1, 0, Ok(), 1ms, kT0 + 15s);
  t.PassEnded(1, 0, Fail("three"), 1ms, kT0 + 20s);
  EXPECT_EQ(t.Current().monitors[0].failingSince, kT0 + 20s);
  EXPECT_EQ(t.Current().monitors[0].consecutiveFailures, 1u);
}

// A pass can end after a reload has replaced the set it ran on. Such a pass must leave state,
// counters, times, lines and the dirty flag alone.
TEST_F(TrackerTest, PassesThatDoNotBelongToTheCurrentSetAreIgnored) {
  struct Case {
    const char* name;
    uint64_t generation;
    size_t position;
  };
  const Case cases[] = {
      {"a pass of the set before the reload", 2, 0},
      {"a position past the list", 3, 2},
      {"a monitor that was not built", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Tracker t = Make();
    // Two entries, so index 2 is the first one past the end. Index 1 exists but has a build error,
    // so no pass can belong to it.
    t.ListReloaded(Loaded(3, {Built("redis", "redis://a"), NotBuilt("mongodb", "mongodb://b", "no module")}));
    t.MarkWritten();
    // A copy, so that nothing the tracker changes later can show up on both sides of the
    // comparison.
    const Document before = t.Current();
    // Had this failure been counted, it would show as a changed state, error and lastPass, and as
    // a line in the log.
    t.PassEnded(c.generation, c.position, Fail("late"), 1ms, kT0 + 1h);
    EXPECT_FALSE(t.Dirty());
    EXPECT_TRUE(lines_.empty());
    for (size_t i = 0; i < before.monitors.size(); i++) {
      EXPECT_EQ(t.Current().monitors[i].state, before.monitors[i].state);
      EXPECT_EQ(t.Current().monitors[i].error, before.monitors[i].error);
      EXPECT_EQ(t.Current().monitors[i].consecutiveFailures, before.monitors[i].consecutiveFailures);
      EXPECT_EQ(t.Current().monitors[i].lastPass, before.monitors[i].lastPass);
    }
  }
}

// History follows the entry, not its index. Here redis moves from index 0 to 1 and keeps its two
// failures, while mysql, whose url changed from u:old to u:new, starts over as pending.
TEST_F(TrackerTest, AReloadKeepsTheHistoryOfMonitorsItLeftAsTheyWere) {
  Tracker t = Make();
  t.ListReloaded(Loaded(1, {Built("redis", "redis://a"), Built("mysql", "u:old@tcp(h)/db")}));
  t.PassEnded(1, 0, Fail("connection refused"), 1ms, kT0 + 5s);
  t.PassEnded(1, 0, Fail("connection refused"), 1ms, kT0 + 10s);
  t.PassEnded(1, 1, Ok(), 1ms, kT0 + 10s);
  t.MarkWritten();

  // The mysql entry was edited, one redis entry added after the old one.
  t.ListReloaded(Loaded(2, {Built("mysql", "u:new@tcp(h)/db"), Built("redis", "redis://a"), Built("redis", "redis://a")},
                        kT0 + 12s));
  EXPECT_TRUE(t.Dirty());
  const auto& ms = t.Current().monitors;
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].state, State::kPending);
  EXPECT_EQ(ms[0].url, "masked:u:new@tcp(h)/db");
  // The document's position counts from one, unlike the index given to PassEnded(): index 1 is
  // position 2.
  EXPECT_EQ(ms[1].position, 2u);
  EXPECT_EQ(ms[1].state, State::kFailing);
  EXPECT_EQ(ms[1].consecutiveFailures, 2u);
  EXPECT_EQ(ms[1].failingSince, kT0 + 5s);
  EXPECT_EQ(ms[1].error, "connection refused");
  // An old monitor is matched once: the second copy is a new monitor.
  EXPECT_EQ(ms[2].state, State::kPending);
  EXPECT_EQ(ms[2].consecutiveFailures, 0u);
  EXPECT_EQ(t.Current().list.entries, 3u);
  EXPECT_EQ(t.Current().list.built, 3u);

  // The kept monitor goes on counting on the new set, without a second line.
  lines_.clear();
  t.MarkWritten();
  // Index 1 was mysql in generation 1 and is redis in generation 2. Without the generation check
  // this answer would turn the failing redis monitor ok.
  t.PassEnded(1, 1, Ok(), 1ms, kT0 + 15s);  // the old set's pass
  EXPECT_EQ(t.Current().monitors[1].state, State::kFailing);
  // The count goes from the carried-over 2 to 3. State and reason are the same as before the
  // reload, so there is nothing to write or log.
  t.PassEnded(2, 1, Fail("connection refused"), 1ms, kT0 + 15s);
  EXPECT_FALSE(t.Dirty());
  EXPECT_EQ(t.Current().monitors[1].consecutiveFailures, 3u);
  EXPECT_TRUE(lines_.empty());

  // The same list read again changes only its time.
  t.ListReloaded(Loaded(3, {Built("mysql", "u:new@tcp(h)/db"), Built("redis", "redis://a"), Built("redis", "redis://a")},
                        kT0 + 20s));
  // A new lastReload alone does not make the document dirty, and the failure count carries over
  // once more.
  EXPECT_FALSE(t.Dirty());
  EXPECT_EQ(t.Current().list.lastReload, kT0 + 20s);
  EXPECT_EQ(t.Current().monitors[1].consecutiveFailures, 3u);
}

// For an entry that cannot be built, each reload counts as one failure, since no passes run to
// count. A repeated reason is not dirty, a new one is, and a successful build leaves the monitor
// pending with a count of 0.
TEST_F(TrackerTest, ABuildFailureCountsAtEachReloadUntilItBuilds) {
  Tracker t = Make();
  struct Step {
    std::optional<std::string> buildError;
    bool wantDirty;
    State want;
    uint64_t wantFailures;
    std::string wantError;
    size_t wantBuilt;
  };
  const Step steps[] = {
      {"module not found", true, State::kNotBuilt, 1, "module not found", 1},
      {"module not found", false, State::kNotBuilt, 2, "module not found", 1},
      {"bad port", true, State::kNotBuilt, 3, "bad port", 1},
      {{}, true, State::kPending, 0, "", 2},
      {{}, false, State::kPending, 0, "", 2},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    // Step 0 is at kT0 itself, later steps a minute apart.
    const WallTime at = kT0 + std::chrono::minutes(i);
    auto entry = s.buildError ? NotBuilt("postgres", "postgres://x", *s.buildError) : Built("postgres", "postgres://x");
    // The redis entry always builds, so the built count is 1 while postgres fails and 2 once it
    // builds; the entry count stays 2.
    t.ListReloaded(Loaded(i + 1, {Built("redis", "redis://a"), entry}, at));
    EXPECT_EQ(t.Dirty(), s.wantDirty);
    t.MarkWritten();
    const Monitor& m = t.Current().monitors[1];
    EXPECT_EQ(m.state, s.want);
    EXPECT_EQ(m.consecutiveFailures, s.wantFailures);
    EXPECT_EQ(m.error, s.wantError);
    // The run began at step 0, so failingSince stays kT0 through step 2, although the reason
    // changes there from "module not found" to "bad port".
    EXPECT_EQ(m.failingSince, s.buildError ? std::optional<WallTime>(kT0) : std::nullopt);
    EXPECT_EQ(t.Current().list.entries, 2u);
    EXPECT_EQ(t.Current().list.built, s.wantBuilt);
  }
}

// Only a missing file empties the monitor set. An invalid or unreadable one reports its error and
// leaves the monitors, their count and their history in place.
TEST_F(TrackerTest, ListOutcomesChangeOnlyWhatTheyReport) {
  struct Case {
    const char* name;
    Outcome outcome;
    std::string error;
    bool wantDirty;
    size_t wantMonitors;
    size_t wantEntries;
    std::string wantError;
  };
  const Case cases[] = {
      {"a missing file leaves no monitors", Outcome::kMissing, "", true, 0, 0, ""},
      {"an invalid file keeps the running set", Outcome::kInvalid, "line 3, column 1: syntax error", true, 2, 2,
       "line 3, column 1: syntax error"},
      {"an unreadable file keeps the running set", Outcome::kUnreadable, "open x: permission denied", true, 2, 2,
       "open x: permission denied"},
      {"the same list read again", Outcome::kLoaded, "", false, 2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t = Make();
    t.ListReloaded(Loaded(1, {Built("redis", "redis://a"), Built("sqlite", "/tmp/x.db")}));
    // Gives the first monitor a state that a rebuilt set would lose; the check at the end of the
    // loop looks for it.
    t.PassEnded(1, 0, Fail("refused"), 1ms, kT0 + 5s);
    t.MarkWritten();
    ListReload r = Loaded(2, {Built("redis", "redis://a"), Built("sqlite", "/tmp/x.db")}, kT0 + 30s);
    r.outcome = c.outcome;
    r.error = c.error;
    // For the invalid and unreadable outcomes the entries stay filled in, equal to the running
    // set.
    if (c.outcome == Outcome::kMissing) r.entries.clear();
    t.ListReloaded(r);
    EXPECT_EQ(t.Dirty(), c.wantDirty);
    const Document& d = t.Current();
    EXPECT_EQ(d.list.outcome, c.outcome);
    EXPECT_EQ(d.list.error, c.wantError);
    // The time of the attempt is recorded whatever its outcome, even when the document stays
    // clean.
    EXPECT_EQ(d.list.lastReload, kT0 + 30s);
    EXPECT_EQ(d.list.entries, c.wantEntries);
    ASSERT_EQ(d.monitors.size(), c.wantMonitors);
    if (c.wantMonitors > 0) {
      EXPECT_EQ(d.monitors[0].state, State::kFailing);
    }
  }
}

// The error belongs to the last attempt only. Generation 3 brings the same entry as generation 1,
// yet it is dirty, because outcome and error change back.
TEST_F(TrackerTest, ALoadedListAfterAnUnusableOneClearsTheError) {
  Tracker t = Make();
  t.ListReloaded(Loaded(1, {Built("redis", "redis://a")}));
  ListReload bad = Loaded(2, {});
  bad.outcome = Outcome::kInvalid;
  bad.error = "line 1, column 1: syntax error";
  t.ListReloaded(bad);
  t.MarkWritten();
  t.ListReloaded(bad);
  EXPECT_FALSE(t.Dirty()) << "the same error again";
  t.ListReloaded(Loaded(3, {Built("redis", "redis://a")}));
  EXPECT_TRUE(t.Dirty());
  EXPECT_EQ(t.Current().list.outcome, Outcome::kLoaded);
  EXPECT_EQ(t.Current().list.error, "");
  // Passes of the set now installed count.
  t.PassEnded(3, 0, Ok(), 1ms, kT0 + 1min);
  EXPECT_EQ(t.Current().monitors[0].state, State::kOK);
}

// Any 2xx is an acceptance; another status or no answer is a failure. Turning to failing and
// turning back log one line each, and a changed reason in between logs none.
TEST_F(TrackerTest, DeliveriesCountFailuresAndSayEachTurnOnce) {
  struct Step {
    std::optional<long> code;  // none: no answer, for the reason "connection refused"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t wantFailures;
    std::optional<long> wantStatus;
    std::string wantError;
    bool wantAccepted;
    std::vector<std::string> wantLines;
  };
  // In "a 2xx after failures", 500, no answer and 500 raise the count to 3 with one line for the
  // first, and the 200 resets it and logs "after 3 failures". In the last case the 503 replaces
  // the empty status and clears the error text, but the run goes on, so the count is 2 and no
  // second line appears.
  const std::vector<Case> cases = {
      {"accepted", {{204}}, 0, 204, "", true, {}},
      {"refused token", {{401}, {401}, {401}}, 3, 401, "", false, {"delivery failing: HTTP 401"}},
      {"no answer", {{{}}}, 1, {}, "connection refused", false, {"delivery failing: connection refused"}},
      {"a 2xx after failures",
       {{204}, {500}, {{}}, {500}, {200}},
       0,
       200,
       "",
       true,
       {"delivery failing: HTTP 500", "delivery ok again after 3 failures"}},
      {"one failure", {{{}}, {201}}, 0, 201, "", true, {"delivery failing: connection refused",
                                                       "delivery ok again after 1 failure"}},
      {"an answer after no answer clears the reason", {{{}}, {503}}, 2, 503, "", false,
       {"delivery failing: connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Tracker t = Make();
    WallTime at = kT0;
    for (const auto& s : c.steps) {
      t.MarkWritten();
      at += 1min;
      // The error carries a longer text than the reason passed beside it. The document and the
      // line must show the reason, "connection refused", not this one.
      Result<long> answer = s.code ? Result<long>(*s.code) : Result<long>(Err("connect: connection refused"));
      // The reason is passed even when there was an answer; the tracker must then leave the error
      // empty, as the 401 case checks.
      t.DeliveryEnded(at, answer, "connection refused");
      // Unlike a pass, a repeated result still counts as a change, since MarkWritten() ran just
      // before.
      EXPECT_TRUE(t.Dirty()) << "every attempt is written";
    }
    const Delivery& d = t.Current().delivery;
    EXPECT_EQ(d.lastAttempt, at);
    EXPECT_EQ(d.consecutiveFailures, c.wantFailures);
    EXPECT_EQ(d.httpStatus, c.wantStatus);
    EXPECT_EQ(d.error, c.wantError);
    // True only if the last attempt was the accepted one; an earlier acceptance has an earlier
    // time.
    EXPECT_EQ(d.lastAccepted.has_value() && *d.lastAccepted == at, c.wantAccepted);
    EXPECT_EQ(d.failingSince.has_value(), c.wantFailures > 0);
    EXPECT_EQ(lines_, c.wantLines);
  }
}

// The stop has to reach the written document, because Judge() answers kUnknown for one that is not
// running.
TEST_F(TrackerTest, StoppingIsWritten) {
  Tracker t = Make();
  t.MarkWritten();
  t.Stopping();
  EXPECT_TRUE(t.Dirty());
  EXPECT_FALSE(t.Current().running);
}

// With changeLog left unset, the failing pass and the 401 would each have a line to give and
// nobody to take it. The document must come out the same.
TEST_F(TrackerTest, NoChangeLogMeansNoLineAndTheSameDocument) {
  Tracker::Options o;
  o.version = "1";
  Tracker t(std::move(o));
  t.ListReloaded(Loaded(1, {Built("redis", "redis://a")}));
  t.PassEnded(1, 0, Fail("refused"), 1ms, kT0);
  t.DeliveryEnded(kT0, Result<long>(401), "");
  EXPECT_EQ(t.Current().monitors[0].state, State::kFailing);
  EXPECT_TRUE(t.Current().delivery.Failing());
}

// Passes that repeat the known state are the common case, so they must not touch the heap.
TEST_F(TrackerTest, AnUnchangedTickAllocatesNothing) {
  Tracker t = Make();
  t.ListReloaded(Loaded(1, {Built("redis", "redis://:pw12345@h/0"), Built("sqlite", "/tmp/a.db"),
                            Built("mysql", "u:p@tcp(h)/db")}));
  // Both results are built before counting starts, so their own strings are not charged to the
  // tracker.
  const Status refused = Fail("dial tcp: connection refused by pw12345");
  const Status ok = Ok();
  // Brings both monitors to their lasting states first; the loop then holds repeats only.
  t.PassEnded(1, 0, refused, 1ms, kT0);
  t.PassEnded(1, 1, ok, 1ms, kT0);
  t.MarkWritten();
  // Room is reserved ahead of the measured part, outside the count.
  lines_.reserve(8);
  const size_t linesBefore = lines_.size();

  const size_t before = AllocationsOnThisThread();
  for (int tick = 1; tick <= 50; tick++) {
    const WallTime at = kT0 + std::chrono::seconds(5 * tick);
    t.PassEnded(1, 0, refused, 2ms, at);
    t.PassEnded(1, 1, ok, 2ms, at);
    // Generation 0 was never installed here; the list is generation 1. Ignoring a pass must be
    // free of allocations too.
    t.PassEnded(0, 2, ok, 2ms, at);  // a stale pass, ignored
  }
  const size_t after = AllocationsOnThisThread();

  // The comparison means something only where allocations are counted; the checks below hold
  // either way.
  if (AllocationsCounted()) {
    EXPECT_EQ(after, before);
  }
  EXPECT_FALSE(t.Dirty());
  EXPECT_EQ(lines_.size(), linesBefore);
  // One failure before the loop and 50 in it. The stored text is masked while the incoming one is
  // not, so the repeat has to be recognized without building a masked copy.
  EXPECT_EQ(t.Current().monitors[0].consecutiveFailures, 51u);
  EXPECT_EQ(t.Current().monitors[0].error, "dial tcp: connection refused by xxxxx");
}

}  // namespace
}  // namespace zelvora::status
