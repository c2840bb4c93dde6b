// The collector against a scripted MongoDB peer (tests/mongodb/fake_mongod.py)
// and against listeners that never answer: what reaches the window, which
// command documents travel, and how long each call may take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/collectors/mongodb/mongodb.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/require_server.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// peer inherits the test's environment.
extern char** environ;

namespace zelvora::collectors::mongodb {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous bounds around the collector's 3 s pass and 2 s close.
constexpr auto kPassBound = 5s;
constexpr auto kCloseBound = 3500ms;
constexpr auto kNewBound = 1s;
// A pass that every server refused ends at once; the bound leaves room for
// a loaded machine, and more for a sanitizer's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kRefusedBound = 1500ms;
#else
constexpr auto kRefusedBound = 500ms;
#endif

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failed pass's reason: one line that holds every piece of `wants`.
void ExpectReason(const Status& st, const std::vector<std::string>& wants) {
  ASSERT_FALSE(st.has_value()) << "the pass succeeded";
  const std::string& why = st.error().message;
  EXPECT_EQ(why.find_first_of("\n\r\t"), std::string::npos) << why;
  EXPECT_FALSE(why.empty() || why.back() == ' ') << why;
  for (const auto& want : wants) EXPECT_NE(why.find(want), std::string::npos) << "want " << want << " in: " << why;
}

// The scripted peer, run by Debian's Python (which has the bson module) and
// stopped by its PID.
class FakeMongo {
 public:
  // Stop leaves nothing to undo twice, so destroying a peer that was already stopped, or that
  // failed to start, does nothing more.
  ~FakeMongo() { Stop(); }

  // Empty on success, otherwise why the peer could not run here.
  std::string Start(const std::vector<std::string>& extra = {}) {
    if (::access(ZELVORA_BSON_PYTHON, X_OK) != 0) return "no " ZELVORA_BSON_PYTHON;
    if (std::system(ZELVORA_BSON_PYTHON " -c 'import bson' 2>/dev/null") != 0) {
      return "python3-bson is not installed";
    }
    scratch_.emplace();
    dir_ = scratch_->Dir();
    if (dir_.empty()) return "mkdtemp failed";
    SetControl(json::object());
    std::vector<std::string> args = {ZELVORA_BSON_PYTHON, ZELVORA_FAKE_MONGOD,  "--port-file", Path("port"),
                                     "--control",         Path("control.json"), "--record",    Path("record.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return "cannot start the fake server";
    }
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
      std::ifstream in(Path("port"));
      int port = 0;
      if (in >> port && port > 0) {
        port_ = static_cast<uint16_t>(port);
        return "";
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "the fake server exited at start";
      }
      std::this_thread::sleep_for(20ms);
    }
    return "the fake server did not start";
  }

  // SIGKILL cannot be caught or ignored, so the blocking wait ends. The peer is reaped before the
  // scratch directory is let go, so it can no longer be writing there.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    scratch_.reset();
    dir_.clear();
  }

  uint16_t Port() const { return port_; }
  // The options follow the slash directly, so they must bring their own question mark, as in
  // "?readPreference=secondary".
  std::string URL(std::string_view options = "") const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + std::string(options);
  }

  // Replaced atomically; the peer reads it on every request.
  void SetControl(const json& control) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename puts it in place. Both names share one directory, so the peer sees
    // either the old document or the new one, not half of one.
    std::ofstream(Path("control.tmp")) << control.dump();
    fs::rename(Path("control.tmp"), Path("control.json"));
  }

  // Truncating keeps the same file in place. Deleting it would leave a peer that holds it open
  // writing to a file the test can no longer read.
  void ClearRecords() { std::ofstream(Path("record.jsonl"), std::ios::trunc).close(); }

  // The recorded commands named `name`, in arrival order.
  std::vector<json> Commands(std::string_view name) const {
    std::vector<json> out;
    std::ifstream in(Path("record.jsonl"));
    std::string line;
    // Each line is one JSON object with the command's name and its document. A missing or empty
    // file yields an empty list, which the tests count as no command sent.
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      json rec = json::parse(line);
      if (rec["name"] == name) out.push_back(rec["command"]);
    }
    return out;
  }

 private:
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Optional so that Start creates the directory and Stop can release it at a chosen moment, after
  // the peer is gone.
  std::optional<testsupport::ScratchDir> scratch_;
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// What one Collect did to the window. A fresh window shows whether the
// database fields became present; a seeded one shows how many samples were
// added and their values (the seeds are never a value the cases produce).
struct Effects {
  bool hasDB = false;
  int connSamples = 0;
  double connPct = 0;
  int threadSamples = 0;
  double threads = 0;
  bool sizeSet = false;
  uint64_t size = 0;
};

// A reading equal to a seed would leave the average unchanged and look like no sample, so new
// cases must not produce 1000 or a size of 777.
constexpr double kSeed = 1000;
constexpr uint64_t kSeedSize = 777;

// Runs two passes, one per window, so each command that a pass sends is recorded twice. The window
// averages its samples: with the seed 1000 and a reading of 25 it shows 512.5, and 2 * 512.5 -
// 1000 gives the 25 back. An average still at the seed means that nothing was added.
Effects CollectEffects(Collector& c) {
  Effects e;
  aggregate::Window fresh(aggregate::Instant::Now());
  collectors::CollectInto(c, fresh);
  e.hasDB = fresh.Snapshot().dbDriver.has_value();

  aggregate::Window seeded(aggregate::Instant::Now());
  seeded.AddDBConnPct(kSeed);
  seeded.AddDBThreadsRunning(kSeed);
  seeded.SetDBSizeBytes(kSeedSize);
  collectors::CollectInto(c, seeded);
  auto s = seeded.Snapshot();
  if (*s.dbConnPct != kSeed) {
    e.connSamples = 1;
    e.connPct = 2 * *s.dbConnPct - kSeed;
  }
  if (*s.dbThreadsRunning != kSeed) {
    e.threadSamples = 1;
    e.threads = 2 * *s.dbThreadsRunning - kSeed;
  }
  // The size is replaced, not averaged, so a changed value is the collected one as it stands.
  if (*s.dbSizeBytes != kSeedSize) {
    e.sizeSet = true;
    e.size = *s.dbSizeBytes;
  }
  return e;
}

class MongoServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fake = std::make_unique<FakeMongo>();
    std::string whyNot = fake->Start();
    if (whyNot.empty()) {
      fake_.Started(std::move(fake));
    } else {
      fake_.Missing(std::move(whyNot));
    }
  }
  static void TearDownTestSuite() { fake_.Stop(); }
  void SetUp() override {
    if (!fake_.Require()) return;
    fake_->SetControl(json::object());
    fake_->ClearRecords();
  }

  std::unique_ptr<Collector> NewCollector(std::string_view options = "") {
    auto made = New(fake_->URL(options), cancel::Token::Root());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  static json Control(const json& serverStatus, const json& listDatabases) {
    return {{"commands", {{"serverStatus", serverStatus}, {"listDatabases", listDatabases}}}};
  }

  static inline testsupport::SuiteServer<FakeMongo> fake_;
};

json Answer(const json& reply) { return {{"action", "answer"}, {"reply", reply}}; }
json WithConnections(const json& connections) { return Answer({{"connections", connections}}); }

TEST_F(MongoServerTest, RepliesReachTheWindowByTheirWireTypes) {
  // A list reply without totalSize sets no size, so in cases that use it the effects come from the
  // connection counters alone.
  const json sizeless = Answer(json::object());
  struct Case {
    std::string name;
    json serverStatus;
    json listDatabases;
    Effects want;
    // Two when both passes of CollectEffects reach the list, zero when a failed server status ends
    // each pass first.
    size_t wantListSent;
  };
  // The share is 100 * current / (current + available): 25 and 75 give 25, 10 with nothing
  // available gives 100, and -5 with 10 gives 100 * -5 / 5 = -100. A sum of zero adds no share.
  // The running-threads reading is added only for a positive current, which is why text or a
  // negative number yields a share but no thread sample.
  const std::vector<Case> cases = {
      {"int32 current and available", WithConnections({{"current", 25}, {"available", 75}}), sizeless,
       {true, 1, 25, 1, 25, false, 0}, 2},
      {"int64 current, double available",
       WithConnections({{"current", {{"$int64", 25}}}, {"available", {{"$double", 75}}}}), sizeless,
       {true, 1, 25, 1, 25, false, 0}, 2},
      {"double current, int64 available",
       WithConnections({{"current", {{"$double", 25}}}, {"available", {{"$int64", 75}}}}), sizeless,
       {true, 1, 25, 1, 25, false, 0}, 2},
      {"available absent is all in use", WithConnections({{"current", 10}}), sizeless,
       {true, 1, 100, 1, 10, false, 0}, 2},
      {"zero and zero add nothing, the list is still asked", WithConnections({{"current", 0}, {"available", 0}}),
       sizeless, {false, 0, 0, 0, 0, false, 0}, 2},
      {"current as text counts as zero", WithConnections({{"current", {{"$string", "25"}}}, {"available", 75}}),
       sizeless, {true, 1, 0, 0, 0, false, 0}, 2},
      {"current as a decimal counts as zero", WithConnections({{"current", {{"$decimal", "25"}}}, {"available", 75}}),
       sizeless, {true, 1, 0, 0, 0, false, 0}, 2},
      {"negative current is kept in the share", WithConnections({{"current", -5}, {"available", 10}}), sizeless,
       {true, 1, -100, 0, 0, false, 0}, 2},
      {"connections absent, size still collected", Answer({{"uptime", 5}}), Answer({{"totalSize", 4096}}),
       {true, 0, 0, 0, 0, true, 4096}, 2},
      {"connections not a document", Answer({{"connections", 5}}), Answer({{"totalSize", 4096}}),
       {true, 0, 0, 0, 0, true, 4096}, 2},
      {"connections an array", Answer({{"connections", {{"$array", {25, 75}}}}}), Answer({{"totalSize", 4096}}),
       {true, 0, 0, 0, 0, true, 4096}, 2},
      {"failing server status records nothing and sends no list", {{"action", "fail"}},
       Answer({{"totalSize", 4096}}), {false, 0, 0, 0, 0, false, 0}, 0},
      {"double size is truncated", Answer(json::object()), Answer({{"totalSize", 1234.9}}),
       {true, 0, 0, 0, 0, true, 1234}, 2},
      {"int64 size goes through a double", Answer(json::object()),
       Answer({{"totalSize", {{"$int64", 9007199254740993LL}}}}), {true, 0, 0, 0, 0, true, 9007199254740992ULL}, 2},
      {"zero size is no size", Answer(json::object()), Answer({{"totalSize", 0}}), {false, 0, 0, 0, 0, false, 0}, 2},
      {"negative size is no size", Answer(json::object()), Answer({{"totalSize", -4096}}),
       {false, 0, 0, 0, 0, false, 0}, 2},
      {"size as text is no size", Answer(json::object()), Answer({{"totalSize", {{"$string", "4096"}}}}),
       {false, 0, 0, 0, 0, false, 0}, 2},
      {"failing list keeps the connection readings", WithConnections({{"current", 25}, {"available", 75}}),
       {{"action", "fail"}}, {true, 1, 25, 1, 25, false, 0}, 2},
  };
  // A single collector goes through the whole table, so a command that fails in one case must not
  // spoil the readings of the next.
  auto c = NewCollector();
  ASSERT_NE(c, nullptr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->SetControl(Control(tc.serverStatus, tc.listDatabases));
    fake_->ClearRecords();
    Effects got = CollectEffects(*c);
    EXPECT_EQ(got.hasDB, tc.want.hasDB);
    EXPECT_EQ(got.connSamples, tc.want.connSamples);
    EXPECT_DOUBLE_EQ(got.connPct, tc.want.connPct);
    EXPECT_EQ(got.threadSamples, tc.want.threadSamples);
    EXPECT_DOUBLE_EQ(got.threads, tc.want.threads);
    EXPECT_EQ(got.sizeSet, tc.want.sizeSet);
    EXPECT_EQ(got.size, tc.want.size);
    // Exactly one per pass, also where the command fails: a retry inside the pass would raise this
    // count.
    EXPECT_EQ(fake_->Commands("serverStatus").size(), 2u);
    EXPECT_EQ(fake_->Commands("listDatabases").size(), tc.wantListSent);
  }
  c->Close();
}

// The keys a client library may add to a command on its own: the database,
// the session and the cluster time, and a read preference.
bool AddedByTheClient(const std::string& key) { return !key.empty() && (key[0] == '$' || key == "lsid"); }

// Each element is a [key, type, value] triple, so key order and wire types are compared along with
// values. The wanted elements must come first, and what follows may only be keys the client adds
// itself, among them a "$db" naming admin. The ASSERT lines leave this helper alone, not the
// calling test.
void ExpectCommand(const json& got, const json& want) {
  ASSERT_TRUE(got.is_array());
  ASSERT_GE(got.size(), want.size()) << got.dump();
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "element " << i << " of " << got.dump();
  bool sawDB = false;
  for (size_t i = want.size(); i < got.size(); i++) {
    const std::string key = got[i][0];
    EXPECT_TRUE(AddedByTheClient(key)) << "unexpected key " << key << " in " << got.dump();
    if (key == "$db") {
      sawDB = true;
      EXPECT_EQ(got[i], json::array({"$db", "string", "admin"}));
    }
    if (key == "$readPreference") {
      // Primary is the only mode a client may still spell out.
      EXPECT_EQ(got[i][2][0], json::array({"mode", "string", "primary"})) << got.dump();
    }
  }
  EXPECT_TRUE(sawDB) << got.dump();
}

TEST_F(MongoServerTest, CommandDocumentsCarryExactKeysOrderAndTypes) {
  struct Case {
    std::string name;
    std::string options;
    json helloExtra;
  };
  // A router is told the read preference whenever it is not primary, so it
  // shows whether the string's own preference leaks into the commands.
  const std::string self = "127.0.0.1:" + std::to_string(fake_->Port());
  // A router is recognised by "isdbgrid" in its hello reply. In the replica set case the member
  // reports the very address the client dialled, since a client drops a seed whose "me" differs
  // from it.
  const std::vector<Case> cases = {
      {"plain server", "", json::object()},
      {"router with a secondary preference in the string", "?readPreference=secondary", {{"msg", "isdbgrid"}}},
      {"replica set primary with a nearest preference", "?readPreference=nearest&replicaSet=rs0",
       {{"setName", "rs0"}, {"hosts", {self}}, {"me", self}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set before the collector is built, because the client starts its handshakes as soon as New
    // has run.
    fake_->SetControl({{"hello_extra", tc.helloExtra}});
    fake_->ClearRecords();
    auto c = NewCollector(tc.options);
    ASSERT_NE(c, nullptr);
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(*c, w);
    // Closed before the records are read, so no late command can change the counts. One pass must
    // have sent each command once.
    c->Close();
    auto status = fake_->Commands("serverStatus");
    auto list = fake_->Commands("listDatabases");
    ASSERT_EQ(status.size(), 1u);
    ASSERT_EQ(list.size(), 1u);
    // The zeros ask the server to leave those sections out of its reply.
    ExpectCommand(status[0], json::array({json::array({"serverStatus", "int32", 1}), json::array({"repl", "int32", 0}),
                                          json::array({"metrics", "int32", 0}), json::array({"locks", "int32", 0})}));
    // With nameOnly true a server would answer without totalSize, the one figure wanted from this
    // command.
    ExpectCommand(list[0], json::array({json::array({"listDatabases", "int32", 1}),
                                        json::array({"nameOnly", "bool", false})}));
  }
}

TEST_F(MongoServerTest, TimeoutsInTheStringAreReplacedByThreeSeconds) {
  // With the string's 60 s, a handshake that never completes would keep the
  // server unknown, and the pool's monitor stuck, for a minute. With 3 s the
  // monitor gives up, finds the server answering again, and the next pass
  // gets its readings.
  const json ok = Control(WithConnections({{"current", 25}, {"available", 75}}), Answer({{"totalSize", 4096}}));
  json silent = ok;
  // The peer leaves handshakes unanswered while this is set. The collector is built under it, so
  // its first attempt to reach the server hangs.
  silent["hello"] = "silent";
  fake_->SetControl(silent);
  auto c = NewCollector("?connectTimeoutMS=60000&serverSelectionTimeoutMS=60000");
  ASSERT_NE(c, nullptr);
  aggregate::Window first(aggregate::Instant::Now());
  auto t0 = Clock::now();
  collectors::CollectInto(*c, first);
  EXPECT_LT(Clock::now() - t0, kPassBound);
  EXPECT_FALSE(first.Snapshot().dbDriver.has_value());

  fake_->SetControl(ok);
  // Gives the monitor time to abandon the handshake it began under the silent control, so that the
  // second pass meets a server that answers.
  std::this_thread::sleep_for(500ms);
  aggregate::Window second(aggregate::Instant::Now());
  collectors::CollectInto(*c, second);
  auto s = second.Snapshot();
  // Checked fatally because the lines below read the optional values without testing them.
  ASSERT_TRUE(s.dbConnPct.has_value());
  EXPECT_DOUBLE_EQ(*s.dbConnPct, 25);
  EXPECT_EQ(*s.dbSizeBytes, 4096u);
  c->Close();
}

TEST_F(MongoServerTest, SilentCommandsEndThePassAtItsDeadline) {
  struct Case {
    std::string name;
    json control;
    bool wantConn;
    size_t wantListSent;
    std::string wantReason;  // the pass's whole reason
  };
  const json readings = WithConnections({{"current", 25}, {"available", 75}});
  std::vector<Case> cases = {
      {"server status never answered: nothing, and no list",
       Control({{"action", "silent"}}, Answer({{"totalSize", 1}})), false, 0,
       "mongodb: serverStatus: context deadline exceeded"},
      {"list never answered: the connection readings stay", Control(readings, {{"action", "silent"}}), true, 1,
       "mongodb: listDatabases: context deadline exceeded"},
      {"connection dropped at server status", Control({{"action", "close"}}, Answer({{"totalSize", 1}})), false, 0,
       "mongodb: serverStatus: Failed to send \"serverStatus\" command with database \"admin\": Failed to read 4 bytes: "
       "socket error or timeout"},
  };
  // Slow handshakes use up most of the budget before the silent command
  // starts; the client's own timeouts would let that pass run for about 8 s.
  json slow = Control({{"action", "silent"}}, Answer({{"totalSize", 1}}));
  slow["hello_delay"] = 2.5;
  // The command's own connection is still in its handshake at the deadline.
  cases.push_back({"slow handshakes, then a command never answered", slow, false, 0,
                   "mongodb: handshake and authentication with 127.0.0.1:" + std::to_string(fake_->Port()) +
                       ": context deadline exceeded"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->SetControl(tc.control);
    fake_->ClearRecords();
    auto c = NewCollector();
    ASSERT_NE(c, nullptr);
    aggregate::Window w(aggregate::Instant::Now());
    auto t0 = Clock::now();
    auto st = collectors::CollectInto(*c, w);
    auto took = Clock::now() - t0;
    EXPECT_LT(took, kPassBound) << Seconds(took) << " s";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, tc.wantReason);
    auto s = w.Snapshot();
    EXPECT_EQ(s.dbConnPct.has_value(), tc.wantConn);
    if (s.dbSizeBytes) {
      EXPECT_EQ(*s.dbSizeBytes, 0u);
    }
    t0 = Clock::now();
    c->Close();
    took = Clock::now() - t0;
    EXPECT_LT(took, kCloseBound) << Seconds(took) << " s";
    EXPECT_EQ(fake_->Commands("listDatabases").size(), tc.wantListSent);
  }
}

TEST_F(MongoServerTest, FailedPassesNameTheStepAndTheServersWords) {
  struct Case {
    std::string name;
    bool logIn;           // the string has a user and password
    std::string options;  // after the host list
    json control;
    std::vector<std::string> wants;  // one piece: the whole reason
  };
  const std::string self = "127.0.0.1:" + std::to_string(fake_->Port());
  json refuseLogIn = Control(Answer(json::object()), Answer(json::object()));
  refuseLogIn["commands"]["saslStart"] = {
      {"action", "fail"},
      {"reply", {{"errmsg", "Authentication failed.\n\tfor monitor@admin"}, {"code", 18}, {"codeName", "AuthenticationFailed"}}}};
  const std::vector<Case> cases = {
      {"log-in refused: the server's words, on one line", true, "", refuseLogIn,
       {"mongodb: authentication refused: Authentication failed.  for monitor@admin"}},
      {"server status answered with bytes that are not a document", false, "",
       Control({{"action", "garbage"}}, Answer(json::object())),
       {"mongodb: serverStatus: unreadable answer: the reply is not a well-formed document"}},
      {"list answered with bytes that are not a document", false, "", Control(Answer(json::object()), {{"action", "garbage"}}),
       {"mongodb: listDatabases: unreadable answer: the reply is not a well-formed document"}},
      {"server status answered with a length beyond what is accepted", false, "",
       Control({{"action", "oversized"}}, Answer(json::object())),
       {"mongodb: serverStatus: unreadable answer: a message of 268435456 bytes announced, more than the 2097152 "
        "accepted (Failed to send \"serverStatus\" command with database \"admin\": Failed to read 4 bytes: socket "
        "error or timeout)"}},
      // {ok: 1.0} is 17 bytes; the fake says 4096 more, in a 38-byte OP_MSG.
      // The client library reads that length without checking it against
      // the message and crashes the process.
      {"server status answered with a document longer than its message", false, "",
       Control({{"action", "overlong"}}, Answer(json::object())),
       {"mongodb: serverStatus: unreadable answer: a document of 4113 bytes announced at byte 21 of a 38-byte "
        "message, past its end (Failed to send \"serverStatus\" command with database \"admin\": Failed to read 4 "
        "bytes: socket error or timeout)"}},
      // The handshake's OP_REPLY, in the monitor's own thread.
      {"hello answered with a document longer than its message", false, "", {{"hello", "overlong"}},
       {"mongodb: selecting a server: context deadline exceeded; last error: hello to " + self +
            ": unreadable answer: a document of ",
        " bytes announced at byte 36 of a ", "-byte message, past its end (Failed to read 4 bytes: socket error or timeout)"}},
      // The monitor's check never succeeds.
      {"hello answered with a length beyond what is accepted", false, "", {{"hello", "oversized"}},
       {"mongodb: selecting a server: context deadline exceeded; last error: hello to " + self + ": unreadable answer: a message of 268435456 bytes announced, more than the 2097152 accepted "
        "(Failed to read 4 bytes: socket error or timeout)"}},
      // The server answers its checks, but not as the string's replica set
      // wants: the library leaves it out and nothing can be selected.
      {"a standalone server where the string names a replica set", false, "?replicaSet=rs0", json::object(),
       {"mongodb: selecting a server: context deadline exceeded; last error: hello to " + self +
        ": the server answered as Standalone, not as a member of replica set \"rs0\" (replicaSet)"}},
      {"a primary of another replica set", false, "?replicaSet=rs0",
       {{"hello_extra", {{"setName", "rs1"}, {"hosts", {self}}, {"me", self}}}},
       {"mongodb: selecting a server: context deadline exceeded; last error: hello to " + self +
        ": the server answered as RSPrimary of replica set \"rs1\", not as a member of replica set \"rs0\" "
        "(replicaSet)"}},
      {"server status refused by the server", false, "", Control({{"action", "fail"}}, Answer(json::object())),
       {"mongodb: serverStatus: not authorized on admin to execute command"}},
  };
  const std::string password = "Pw-never-shown";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_->SetControl(tc.control);
    const std::string user = tc.logIn ? "monitor:" + password + "@" : "";
    auto made = New("mongodb://" + user + self + "/" + tc.options, cancel::Token::Root());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    aggregate::Window w(aggregate::Instant::Now());
    auto st = collectors::CollectInto(**made, w);
    (*made)->Close();
    ExpectReason(st, tc.wants);
    if (!st) {
      if (tc.wants.size() == 1) {
        EXPECT_EQ(st.error().message, tc.wants[0]);
      }
      EXPECT_EQ(st.error().message.find(password), std::string::npos);
    }
  }
}

// A TLS server with a certificate made for this run, for a name other than
// 127.0.0.1; the clients that check it refuse it, and say against what.
TEST(MongoTLSTest, RefusedCertificatesNameTheNameAndTheAuthority) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  testsupport::ScratchDir scratch;
  const fs::path dir = scratch.Dir();
  ASSERT_FALSE(dir.empty());
  const std::string cert = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                           " -addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  FakeMongo fake;
  const std::string whyNot = fake.Start({"--tls-cert", cert, "--tls-key", key});
  if (!testsupport::RequireServer(whyNot)) return;
  fake.SetControl({{"commands",
                    {{"serverStatus", WithConnections({{"current", 25}, {"available", 75}})},
                     {"listDatabases", Answer({{"totalSize", 4096}})}}}});
  const std::string port = std::to_string(fake.Port());
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> wants;  // empty: the pass succeeds
  };
  const std::vector<Case> cases = {
      {"trusted through the string's file, under its own name", "mongodb://localhost:" + port + "/?tls=true&tlsCAFile=" + cert, {}},
      {"not known to the system's authorities", "mongodb://localhost:" + port + "/?tls=true",
       {"mongodb: selecting a server: context deadline exceeded; last error: TLS handshake with localhost:" + port +
        ": certificate for localhost checked against the system's certificate authorities: certificate verify failed (",
        "self-signed certificate"}},
      {"made for another name", "mongodb://127.0.0.1:" + port + "/?tls=true&tlsCAFile=" + cert,
       {"mongodb: selecting a server: context deadline exceeded; last error: TLS handshake with 127.0.0.1:" + port + ": certificate for 127.0.0.1 checked against " + cert +
        ": certificate verify failed (", "mismatch"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto made = New(tc.url, cancel::Token::Root());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    aggregate::Window w(aggregate::Instant::Now());
    auto t0 = Clock::now();
    auto st = collectors::CollectInto(**made, w);
    auto took = Clock::now() - t0;
    (*made)->Close();
    EXPECT_LT(took, kPassBound) << Seconds(took) << " s";
    if (tc.wants.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
      EXPECT_TRUE(w.Snapshot().dbConnPct.has_value());
      continue;
    }
    ExpectReason(st, tc.wants);
  }
}

// A listener whose backlog completes every connection and that never reads
// or answers.
using SilentListener = testsupport::LoopbackListener;

TEST(MongoFaultTest, UnreachableServersNeverHoldTheCaller) {
  SilentListener silent;
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> wants;  // in every pass's reason
    Clock::duration bound = kPassBound;  // for each pass
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  const std::string closedToo = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
  const std::vector<Case> cases = {
      {"no listener", "mongodb://" + closed + "/", {"mongodb: connecting to " + closed + ": connection refused"},
       kRefusedBound},
      {"no listener, TLS asked for", "mongodb://" + closed + "/?tls=true",
       {"mongodb: connecting to " + closed + ": connection refused"}, kRefusedBound},
      {"no listener at either seed", "mongodb://" + closed + "," + closedToo + "/",
       {"connecting to " + closed + ": connection refused", "connecting to " + closedToo + ": connection refused"},
       kRefusedBound},
      {"name that does not resolve", "mongodb://db.zelvora-test.invalid:27017/",
       {"mongodb: selecting a server: context deadline exceeded; last error: lookup db.zelvora-test.invalid: "}},
      // Whether the first check has failed by the deadline is a race.
      {"listener that never answers", "mongodb://" + quiet + "/",
       {"mongodb: selecting a server: context deadline exceeded"}},
      // One seed that refuses does not end the wait for the other.
      {"both as seeds", "mongodb://" + closed + "," + quiet + "/?connectTimeoutMS=100000",
       {"mongodb: selecting a server: context deadline exceeded; last error: "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t0 = Clock::now();
    auto made = New(tc.url, cancel::Token::Root());
    auto took = Clock::now() - t0;
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_LT(took, kNewBound) << Seconds(took) << " s";
    auto& c = **made;
    for (int pass = 0; pass < 2; pass++) {
      aggregate::Window w(aggregate::Instant::Now());
      t0 = Clock::now();
      auto st = collectors::CollectInto(c, w);
      took = Clock::now() - t0;
      EXPECT_LT(took, tc.bound) << "pass " << pass << ": " << Seconds(took) << " s";
      EXPECT_FALSE(w.Snapshot().dbDriver.has_value());
      ExpectReason(st, tc.wants);
    }
    t0 = Clock::now();
    c.Close();
    took = Clock::now() - t0;
    EXPECT_LT(took, kCloseBound) << Seconds(took) << " s";
  }
}

// A server that refused and then came up is used by the next pass: an old
// refusal ends no pass early.
TEST(MongoFaultTest, AServerThatRefusedIsFoundOnceItListens) {
  const uint16_t port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
  auto made = New("mongodb://127.0.0.1:" + std::to_string(port) + "/", cancel::Token::Root());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  auto& c = **made;
  aggregate::Window refused(aggregate::Instant::Now());
  ExpectReason(collectors::CollectInto(c, refused), {"connection refused"});

  // The server comes up after the first pass's selection has given up (the
  // last time the library checked it), and the next pass comes a tick (5 s)
  // after the first, as the agent's do: by then the selection the first pass
  // left running has ended, its last refusal is older than any that may end
  // a pass early, and the next pass is the first to look again. (A sleep of
  // only the selection's 3 s left that refusal fresh on a loaded machine.)
  std::this_thread::sleep_for(5s);
  FakeMongo fake;
  const std::string whyNot = fake.Start({"--port", std::to_string(port)});
  if (!whyNot.empty()) c.Close();
  if (!testsupport::RequireServer(whyNot)) return;
  fake.SetControl({{"commands", {{"serverStatus", WithConnections({{"current", 25}, {"available", 75}})}}}});
  aggregate::Window w(aggregate::Instant::Now());
  auto st = collectors::CollectInto(c, w);
  c.Close();
  EXPECT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(w.Snapshot().dbConnPct.has_value());
  EXPECT_EQ(*w.Snapshot().dbConnPct, 25);
}

TEST(MongoFaultTest, SeedListLookupFailureIsReportedWithinTheDeadline) {
  auto t0 = Clock::now();
  auto made = New("mongodb+srv://cluster0.zelvora-test.invalid/", cancel::Token::Root());
  auto took = Clock::now() - t0;
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message.rfind("error parsing uri: ", 0), 0u) << made.error().message;
  EXPECT_LT(took, 5s + 1s) << Seconds(took) << " s";
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
