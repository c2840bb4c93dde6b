/*
 * Runs Judge() over a table of small changes to a healthy document, each judged at its own time.
 * The cases fix the order of precedence: stopped or stale gives kUnknown, then a failing delivery
 * kCritical, then a bad monitor or unusable list kWarning, and otherwise kOK.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/status/status.h"
#include "internal/status/test_documents.h"

namespace zelvora::status {
namespace {

using namespace fixtures;

TEST(JudgeTest, GivesThePluginStatusOfTheWorstItem) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    WallTime now;
    Verdict want;
  };
  // The age limit is inclusive: exactly kStaleAfter is still kOK, one second more is kUnknown. A
  // document written an hour ahead has an age of -1h, which is below the limit and so not stale.
  const Case cases[] = {
      {"all well", [](Document&) {}, kAt + 5s, Verdict::kOK},
      {"written in the future (a clock set back)", [](Document&) {}, kAt - 1h, Verdict::kOK},
      {"nothing attempted or read yet",
       [](Document& d) {
         d.delivery = Delivery{};
         d.list.outcome = MonitorList::Outcome::kNotRead;
         d.monitors.clear();
       },
       kAt, Verdict::kOK},
      {"pending monitors", [](Document& d) { d.monitors[0].state = Monitor::State::kPending; }, kAt, Verdict::kOK},
      {"a monitor failing", [](Document& d) { MakeFailing(d.monitors[3], "refused"); }, kAt, Verdict::kWarning},
      {"a monitor not built", [](Document& d) { d.monitors[1].state = Monitor::State::kNotBuilt; }, kAt,
       Verdict::kWarning},
      {"the list unusable", [](Document& d) { d.list.outcome = MonitorList::Outcome::kUnreadable; }, kAt,
       Verdict::kWarning},
      {"the list missing", [](Document& d) {
         // Missing is not the same as unusable: having no list file is a valid setup and gives no
         // warning.
         d.list.outcome = MonitorList::Outcome::kMissing;
         d.monitors.clear();
       }, kAt, Verdict::kOK},
      {"the delivery failing", [](Document& d) { d.delivery.consecutiveFailures = 1; }, kAt, Verdict::kCritical},
      {"the delivery failing beats a failing monitor",
       [](Document& d) {
         // Both problems are present, and the critical one must win.
         d.delivery.consecutiveFailures = 4;
         MakeFailing(d.monitors[0], "refused");
       },
       kAt, Verdict::kCritical},
      {"exactly at the stale bound", [](Document&) {}, kAt + kStaleAfter, Verdict::kOK},
      {"a second past it", [](Document&) {}, kAt + kStaleAfter + 1s, Verdict::kUnknown},
      {"stale beats the delivery failing", [](Document& d) { d.delivery.consecutiveFailures = 1; },
       kAt + 10min, Verdict::kUnknown},
      {"stopped", [](Document& d) { d.running = false; }, kAt, Verdict::kUnknown},
      {"stopped beats the delivery failing",
       [](Document& d) {
         d.running = false;
         d.delivery.consecutiveFailures = 1;
       },
       kAt, Verdict::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case, so no change leaks into the next.
    Document d = Healthy();
    c.change(d);
    EXPECT_EQ(Judge(d, c.now), c.want);
  }
}

}  // namespace
}  // namespace zelvora::status
