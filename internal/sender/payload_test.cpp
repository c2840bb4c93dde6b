#include "internal/sender/payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <time.h>

#include "internal/sender/sender.h"
#include "tests/support/sample_snapshot.h"

namespace zelvora::sender {
namespace {

using namespace std::chrono;

// Builds the instant from calendar fields read as UTC, without consulting TZ, so the input stays
// the same whichever zone a case selects. The fraction is added last and can be given in any unit
// that converts to nanoseconds.
system_clock::time_point UTC(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// Pins the local zone for a test and restores the process's own afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // An unset TZ leaves saved_ empty, which differs from a TZ set to an empty string; TearDown
  // restores the two differently.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    Use("UTC0");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Changing the environment is not enough: localtime_r need not reread TZ by itself, so tzset
  // must follow each change.
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

aggregate::Snapshot HostOnly() { return testsupport::SampleSnapshot(UTC(2024, 5, 1, 11, 7, 42, 500ms)); }

aggregate::Snapshot WithDB(uint8_t driver, double connPct, double threads, uint64_t slow, uint64_t size) {
  return testsupport::WithDBFields(HostOnly(), {driver, connPct, threads, slow, size});
}

using FormatTimestampTest = LocalZone;

TEST_F(FormatTimestampTest, WritesLocalTimeWithTrimmedFractionAndOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // POSIX zone strings count west as positive, so "XXX-5:30" means +05:30 and "EST5" means -05:00.
  // The CET rows fall on both sides of the summer time rule, giving +02:00 in May and +01:00 in
  // January. The December row also moves the date into the next year, and the EST row moves it
  // into the previous one. The 1969 row checks a fraction before the epoch.
  const Case cases[] = {
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42, 500ms), "2024-05-01T11:07:42.5Z"},
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42), "2024-05-01T11:07:42Z"},
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42, 123456789ns), "2024-05-01T11:07:42.123456789Z"},
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42, 120ms), "2024-05-01T11:07:42.12Z"},
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42, 1ns), "2024-05-01T11:07:42.000000001Z"},
      {"UTC0", UTC(2024, 5, 1, 11, 7, 42, 10us), "2024-05-01T11:07:42.00001Z"},
      {"UTC0", UTC(1969, 12, 31, 23, 59, 59, 250ms), "1969-12-31T23:59:59.25Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UTC(2024, 5, 1, 11, 7, 42, 500ms), "2024-05-01T13:07:42.5+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UTC(2024, 1, 15, 12, 0, 0), "2024-01-15T13:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", UTC(2024, 12, 31, 23, 30, 0), "2025-01-01T00:30:00+01:00"},
      {"XXX-5:30", UTC(2024, 5, 1, 0, 0, 0, 7ms), "2024-05-01T05:30:00.007+05:30"},
      {"EST5", UTC(2024, 1, 1, 0, 30, 0), "2023-12-31T19:30:00-05:00"},
      {"NST3:30", UTC(2024, 3, 10, 12, 0, 0), "2024-03-10T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    Use(c.tz);
    auto got = FormatTimestamp(c.t);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

using EncodePayloadTest = LocalZone;

TEST_F(EncodePayloadTest, WritesExactBodies) {
  struct Case {
    const char* name;
    aggregate::Snapshot snapshot;
    const char* hostID;
    const char* env;
    const char* want;
  };
  const Case cases[] = {
      {"six keys when nothing optional", HostOnly(), "", "",
       R"({"timestamp":"2024-05-01T11:07:42.5Z","cpu_avg":25,"mem_avg":33.333333333333336,"disk_avg":0.1,)"
       R"("uptime":123456,"load":1.5})"},
      {"host id only", HostOnly(), "web-01", "",
       R"({"timestamp":"2024-05-01T11:07:42.5Z","cpu_avg":25,"mem_avg":33.333333333333336,"disk_avg":0.1,)"
       R"("uptime":123456,"load":1.5,"host_id":"web-01"})"},
      {"environment only", HostOnly(), "", "prod",
       R"({"timestamp":"2024-05-01T11:07:42.5Z","cpu_avg":25,"mem_avg":33.333333333333336,"disk_avg":0.1,)"
       R"("uptime":123456,"load":1.5,"environment":"prod"})"},
      {"database fields of zero are all written", WithDB(0, 0, 0, 0, 0), "", "",
       R"({"timestamp":"2024-05-01T11:07:42.5Z","cpu_avg":25,"mem_avg":33.333333333333336,"disk_avg":0.1,)"
       R"("uptime":123456,"load":1.5,"db_driver":0,"db_conn_pct":0,"db_threads_running":0,"db_slow_queries":0,)"
       R"("db_size_bytes":0})"},
      {"every key in order", WithDB(255, 66.66666666666667, 2.5, 18446744073709551615u, 1073741824), "<web&1>",
       "stage\"2",
       R"({"timestamp":"2024-05-01T11:07:42.5Z","cpu_avg":25,"mem_avg":33.333333333333336,"disk_avg":0.1,)"
       R"("uptime":123456,"load":1.5,"host_id":"\u003cweb\u00261\u003e","environment":"stage\"2","db_driver":255,)"
       R"("db_conn_pct":66.66666666666667,"db_threads_running":2.5,"db_slow_queries":18446744073709551615,)"
       R"("db_size_bytes":1073741824})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePayload(c.snapshot, c.hostID, c.env);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// The four values sit at the switching points: 0.000001 and 1e20 are still written plainly, while
// 1e-7 and 1e21 take an exponent. The exponent has a plus sign when positive and no padding zero.
TEST_F(EncodePayloadTest, ExtremeNumbersUseExponentOnlyOutsidePlainRange) {
  aggregate::Snapshot s = HostOnly();
  s.cpuAvg = 1e-7;
  s.memAvg = 0.000001;
  s.diskAvg = 1e21;
  s.load = 1e20;
  auto got = EncodePayload(s, "", "");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_NE(got->find(R"("cpu_avg":1e-7,"mem_avg":0.000001,"disk_avg":1e+21,)"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("load":100000000000000000000})"), std::string::npos) << *got;
}

TEST_F(EncodePayloadTest, NonFiniteNumberFailsTheWholeBody) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    aggregate::Snapshot snapshot;
  };
  std::vector<Case> cases;
  // Pointers to members let one loop spoil one field at a time in a fresh snapshot, so the key
  // named in the error can only come from that field.
  for (auto [name, field] : {std::pair{"cpu_avg", &aggregate::Snapshot::cpuAvg},
                             {"mem_avg", &aggregate::Snapshot::memAvg},
                             {"disk_avg", &aggregate::Snapshot::diskAvg},
                             {"load", &aggregate::Snapshot::load}}) {
    aggregate::Snapshot s = HostOnly();
    s.*field = nan;
    cases.push_back({name, s});
  }
  // The database fields are optionals, so their type does not fit the loop above. They also bring
  // in both infinities.
  cases.push_back({"db_conn_pct", WithDB(1, inf, 0, 0, 0)});
  cases.push_back({"db_threads_running", WithDB(1, 0, -inf, 0, 0)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePayload(c.snapshot, "h", "e");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_NE(got.error().message.find(c.name), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace zelvora::sender
