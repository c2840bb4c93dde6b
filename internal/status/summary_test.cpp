#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "internal/status/status.h"
#include "internal/status/test_documents.h"

namespace zelvora::status {
namespace {

using namespace fixtures;
using Outcome = MonitorList::Outcome;
using State = Monitor::State;

// Local times are read in UTC here, whatever zone the machine is set to.
class SummaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
};

TEST_F(SummaryTest, NamesTheDeliveryTheListAndTheFirstBadMonitor) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    std::string want;
  };
  const std::string longReason = "x" + [] {
    std::string s;
    for (int i = 0; i < 200; i++) s += "\xc3\xa9";  // é
    return s;
  }();
  std::string cut = "x";
  for (int i = 0; i < 79; i++) cut += "\xc3\xa9";
  const Case cases[] = {
      {"all well", [](Document&) {}, "delivered 13:07:42 (HTTP 204); monitors 5 of 5 ok"},
      {"one monitor failing", [](Document& d) { MakeFailing(d.monitors[2], "connection refused"); },
       "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok; redis #3: connection refused"},
      {"several bad, the first named",
       [](Document& d) {
         MakeFailing(d.monitors[1], "timed out");
         MakeFailing(d.monitors[3], "refused");
         d.monitors[4].state = State::kNotBuilt;
         d.monitors[4].error = "no module";
       },
       "delivered 13:07:42 (HTTP 204); monitors 2 of 5 ok; postgres #2: timed out (and 2 more)"},
      {"not built",
       [](Document& d) {
         d.monitors[0].state = State::kNotBuilt;
         d.monitors[0].error = "bad port";
       },
       "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok; mysql #1: not built: bad port"},
      {"pending is neither ok nor bad", [](Document& d) { d.monitors[0].state = State::kPending; },
       "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok"},
      {"the last accepted delivery's time",
       [](Document& d) {
         d.delivery.lastAccepted = kAt - 30s;
         d.delivery.lastAttempt = kAt - 30s;
       },
       "delivered 13:07:12 (HTTP 204); monitors 5 of 5 ok"},
      {"refused delivery",
       [](Document& d) {
         d.delivery.httpStatus = 401;
         d.delivery.consecutiveFailures = 3;
       },
       "delivery failing: HTTP 401 (3 in a row); monitors 5 of 5 ok"},
      {"no answer",
       [](Document& d) {
         d.delivery.httpStatus.reset();
         d.delivery.error = "connection refused";
         d.delivery.consecutiveFailures = 1;
       },
       "delivery failing: connection refused (1 in a row); monitors 5 of 5 ok"},
      {"nothing known yet",
       [](Document& d) {
         d.delivery = Delivery{};
         d.list.outcome = Outcome::kNotRead;
         d.monitors.clear();
       },
       "delivery not attempted yet; monitor list not read yet"},
      {"missing list",
       [](Document& d) {
         d.list.outcome = Outcome::kMissing;
         d.monitors.clear();
       },
       "delivered 13:07:42 (HTTP 204); no monitors"},
      {"empty list", [](Document& d) { d.monitors.clear(); }, "delivered 13:07:42 (HTTP 204); no monitors"},
      {"unusable list, the old set still running",
       [](Document& d) {
         d.list.outcome = Outcome::kInvalid;
         d.list.error = "line 2, column 5: syntax error";
         MakeFailing(d.monitors[4], "disk I/O error");
       },
       "delivered 13:07:42 (HTTP 204); monitor list unusable: line 2, column 5: syntax error; monitors 4 of 5 ok; "
       "sqlite #5: disk I/O error"},
      {"unusable list from the start",
       [](Document& d) {
         d.list.outcome = Outcome::kUnreadable;
         d.list.error = "open /x: permission denied";
         d.monitors.clear();
       },
       "delivered 13:07:42 (HTTP 204); monitor list unusable: open /x: permission denied"},
      {"a reason that would break the line is quoted",
       [](Document& d) { MakeFailing(d.monitors[0], "bad\r\nline"); },
       "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok; mysql #1: \"bad\\r\\nline\""},
      {"a long reason is cut between characters",
       [&longReason](Document& d) { MakeFailing(d.monitors[0], longReason); },
       "delivered 13:07:42 (HTTP 204); monitors 4 of 5 ok; mysql #1: " + cut + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = Healthy();
    c.change(d);
    EXPECT_EQ(Summary(d), c.want);
  }
}

}  // namespace
}  // namespace zelvora::status
