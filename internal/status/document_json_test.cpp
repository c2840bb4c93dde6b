#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/json/writer.h"
#include "internal/status/status.h"
#include "internal/status/test_documents.h"
#include "internal/status/wall_time.h"

namespace zelvora::status {

// How a failed comparison shows a document: its JSON, one member a line, so
// the line that differs stands out, and then the one figure the JSON leaves
// out when a monitor has no pass. Times show to the second, as the file
// carries them.
void PrintTo(const Document& doc, std::ostream* os) {
  *os << "\n" << nlohmann::json::parse(EncodeJSON(doc)).dump(1);
  for (size_t i = 0; i < doc.monitors.size(); i++) {
    *os << "\nmonitors[" << i << "] took " << doc.monitors[i].lastPassTook.count() << " us";
  }
}

namespace {

using namespace fixtures;
using Json = nlohmann::json;

TEST(DocumentJSONTest, EveryFieldReadsBack) {
  struct Case {
    const char* name;
    Document doc;
  };
  Document failing = Healthy();
  failing.running = false;
  failing.delivery.httpStatus.reset();
  failing.delivery.error = "connect: connection refused <\"quoted\">\n";
  failing.delivery.consecutiveFailures = 17;
  failing.delivery.failingSince = kAt - 85s;
  failing.list.outcome = MonitorList::Outcome::kInvalid;
  failing.list.error = "line 3, column 7: syntax error";
  MakeFailing(failing.monitors[2], "WRONGPASS xxxxx \xc3\xa9", 4);
  failing.monitors[3].state = Monitor::State::kNotBuilt;
  failing.monitors[3].error = "no module";
  failing.monitors[3].lastPass.reset();
  failing.monitors[3].lastPassTook = {};
  failing.monitors[4].state = Monitor::State::kPending;
  failing.monitors[4].lastPass.reset();
  failing.monitors[4].lastPassTook = {};
  failing.monitors[0].lastPassTook = std::chrono::microseconds(2999999);
  failing.monitors[1].lastPassTook = std::chrono::microseconds(1);

  Document empty;
  empty.started = kAt;
  empty.written = kAt + 1s;

  const Case cases[] = {{"healthy", Healthy()}, {"failing and stopped", failing}, {"nothing known yet", empty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = EncodeJSON(c.doc);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one line";
    auto back = DecodeJSON(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.doc);
    EXPECT_EQ(EncodeJSON(*back), bytes);
  }
}

TEST(DocumentJSONTest, WritesTheKeysAndFormsReadersExpect) {
  Document d = Healthy();
  d.delivery.httpStatus = 401;
  d.delivery.consecutiveFailures = 2;
  d.delivery.failingSince = kAt - 1min;
  d.delivery.lastAccepted.reset();
  d.monitors[4].state = Monitor::State::kNotBuilt;
  d.monitors[4].error = "bad path";
  d.monitors[4].lastPass.reset();
  const Json j = Json::parse(EncodeJSON(d));
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["pid"], 321);
  EXPECT_EQ(j["written"], "2027-01-02T13:07:42Z");
  EXPECT_EQ(j["started"], "2027-01-02T12:07:42Z");
  EXPECT_EQ(j["running"], true);
  EXPECT_TRUE(j["summary"].is_string());
  EXPECT_EQ(j["delivery"]["state"], "failing");
  EXPECT_EQ(j["delivery"]["http_status"], 401);
  EXPECT_TRUE(j["delivery"]["error"].is_null());
  EXPECT_TRUE(j["delivery"]["last_accepted"].is_null());
  EXPECT_EQ(j["delivery"]["failing_since"], "2027-01-02T13:06:42Z");
  EXPECT_EQ(j["delivery"]["consecutive_failures"], 2);
  EXPECT_EQ(j["monitor_list"]["outcome"], "loaded");
  EXPECT_EQ(j["monitor_list"]["entries"], 5);
  EXPECT_TRUE(j["monitor_list"]["error"].is_null());
  ASSERT_EQ(j["monitors"].size(), 5u);
  EXPECT_EQ(j["monitors"][0]["state"], "ok");
  EXPECT_EQ(j["monitors"][0]["connection"], "mysql://user:xxxxx@127.0.0.1/db");
  EXPECT_DOUBLE_EQ(j["monitors"][0]["last_pass_ms"].get<double>(), 12.345);
  EXPECT_EQ(j["monitors"][4]["state"], "not built");
  EXPECT_TRUE(j["monitors"][4]["last_pass"].is_null());
  EXPECT_TRUE(j["monitors"][4]["last_pass_ms"].is_null());
  EXPECT_EQ(j["monitors"][4]["error"], "bad path");

  Document none;
  const Json n = Json::parse(EncodeJSON(none));
  EXPECT_EQ(n["delivery"]["state"], "not attempted yet");
  EXPECT_EQ(n["monitor_list"]["outcome"], "not read yet");
  EXPECT_TRUE(n["delivery"]["last_attempt"].is_null());
}

TEST(DocumentJSONTest, WriteJSONNestsTheDocumentInAnother) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  WriteJSON(w, Healthy());
  w.Key("after");
  w.Bool(true);
  w.EndObject();
  const Json j = Json::parse(w.View());
  EXPECT_EQ(j["status"]["pid"], 321);
  EXPECT_EQ(j["after"], true);
}

TEST(DocumentJSONTest, UnknownKeysArePassedOver) {
  Json j = Json::parse(EncodeJSON(Healthy()));
  j["from_a_newer_agent"] = {{"x", {1, 2}}};
  j["delivery"]["retry_after"] = "soon";
  j["monitors"][0]["tags"] = Json::array({"a"});
  auto back = DecodeJSON(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, Healthy());
}

TEST(DocumentJSONTest, RefusesWhatIsNotAStatusDocument) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // applied to a healthy document
    std::string raw;                    // used instead when set
    std::string want;                   // part of the error
  };
  const Case cases[] = {
      {"not JSON", {}, "{\"version\": ", "line 1, column 13"},
      {"empty", {}, "", "line 1, column 1"},
      {"not an object", {}, "[1, 2]", "want an object, not array"},
      {"no written time", [](Json& j) { j.erase("written"); }, "", "written: missing"},
      {"no monitors", [](Json& j) { j.erase("monitors"); }, "", "monitors: missing"},
      {"a pid as text", [](Json& j) { j["pid"] = "321"; }, "", "pid: want an integer, not string"},
      {"running as a number", [](Json& j) { j["running"] = 1; }, "", "running: want true or false, not number"},
      {"a summary as a number", [](Json& j) { j["summary"] = 3; }, "", "summary: want a string, not number"},
      {"an HTTP status as text", [](Json& j) { j["delivery"]["http_status"] = "401"; }, "",
       "delivery.http_status: want an integer or null, not string"},
      {"a time in another form", [](Json& j) { j["written"] = "2027-01-02 13:07:42"; }, "",
       "written: not a time such as 2027-01-02T22:01:54Z"},
      {"a day that does not exist", [](Json& j) { j["started"] = "2027-02-30T00:00:00Z"; }, "",
       "started: not a time"},
      {"negative failures", [](Json& j) { j["delivery"]["consecutive_failures"] = -1; }, "",
       "delivery.consecutive_failures: want an integer of at least 0"},
      {"an unknown outcome", [](Json& j) { j["monitor_list"]["outcome"] = "fine"; }, "",
       "monitor_list.outcome: unknown value \"fine\""},
      {"monitors as an object", [](Json& j) { j["monitors"] = Json::object(); }, "",
       "monitors: want an array, not object"},
      {"a monitor as a string", [](Json& j) { j["monitors"][1] = "redis"; }, "",
       "monitors[1]: want an object, not string"},
      {"an unknown monitor state", [](Json& j) { j["monitors"][2]["state"] = "up"; }, "",
       "monitors[2].state: unknown value \"up\""},
      {"a duration as text", [](Json& j) { j["monitors"][0]["last_pass_ms"] = "12"; }, "",
       "monitors[0].last_pass_ms: want a number or null, not string"},
      {"delivery as null", [](Json& j) { j["delivery"] = nullptr; }, "", "delivery: want an object, not null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.raw;
    if (c.change) {
      Json j = Json::parse(EncodeJSON(Healthy()));
      c.change(j);
      bytes = j.dump();
    }
    auto got = DecodeJSON(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find(c.want), std::string::npos) << got.error().message;
  }
}

TEST(WallTimeTest, RFC3339ReadsBackOnlyItsOwnForm) {
  EXPECT_EQ(FormatRFC3339(kAt + 999ms), "2027-01-02T13:07:42Z");
  EXPECT_EQ(ParseRFC3339("2027-01-02T13:07:42Z"), kAt);
  EXPECT_EQ(FormatRFC3339(WallTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ParseRFC3339("2028-02-29T23:59:59Z"), WallTime(std::chrono::sys_days(std::chrono::year{2028} / 3 / 1)) - 1s);
  for (const char* bad : {"2027-01-02T13:07:42", "2027-01-02T13:07:42.5Z", "2027-01-02T24:00:00Z",
                          "2027-13-02T13:07:42Z", "2027-01-02t13:07:42Z", "+027-01-02T13:07:42Z", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace zelvora::status
