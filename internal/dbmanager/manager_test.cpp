#include "internal/dbmanager/manager.h"
#include "internal/dbmanager/manager_test_peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/dbmanager/entries.h"
#include "tests/support/captured_output.h"
#include "tests/support/scratch_dir.h"

namespace zelvora::dbmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What every fake collector did, shared with the test.
struct Journal {
  std::mutex mu;
  int built = 0;
  int closed = 0;
  std::string flakyError;  // while set, building a "flaky" entry fails with it
  std::string flakyHint;   // and carries this hint
  int collectAfterClose = 0;
  int doubleClose = 0;
};

class FakeCollector : public collectors::DBCollector {
 public:
  FakeCollector(std::string name, std::string url, Journal* j) : name_(std::move(name)), url_(std::move(url)), j_(j) {}
  void Close() override {
    std::lock_guard lock(j_->mu);
    if (closed_) j_->doubleClose++;
    closed_ = true;
    j_->closed++;
  }
  // The URL says how the pass behaves: "block" waits for the test's gate,
  // "silent" for the end of the pass, "size=N after=MS" reports size N after
  // MS milliseconds, "partial" reads a 10 % connection share and then fails;
  // anything else reports a 10 % connection share at once.
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override {
    {
      std::lock_guard lock(j_->mu);
      if (closed_) j_->collectAfterClose++;
    }
    if (url_ == "block") BlockHere();
    if (url_ == "silent") {
      pass.WaitUntil(cancel::Clock::time_point::max());
      return Err(pass.Reason());
    }
    uint64_t size = 0;
    int after = 0;
    if (std::sscanf(url_.c_str(), "size=%lu after=%d", &size, &after) == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      out.sizeBytes = size;
      return {};
    }
    out.connPct = 10;
    if (url_ == "partial") return Err("lost the server");
    return {};
  }
  std::string_view Name() const override { return name_; }

  // Test hook for the blocking collector.
  static inline std::mutex gateMu;
  static inline std::condition_variable gateCv;
  // The gate is static because the factory hands the collector straight to Manager and the test
  // never holds it. The flags therefore outlive a single test and must be reset before use.
  static inline bool entered = false;
  static inline bool released = false;

 private:
  void BlockHere() {
    // `entered` is set under gateMu, so the waiting test cannot miss it. The wait gives the mutex
    // up, which lets the test take it to set `released`, and the predicate ignores spurious
    // wake-ups.
    std::unique_lock lock(gateMu);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [] { return released; });
  }
  std::string name_;
  std::string url_;
  Journal* j_;
  bool closed_ = false;  // only touched under j_->mu
};

// A factory like the real one but with fake engines: "pg"-style aliases map to
// the engine's own name, as the real table does.
Factory FakeFactory(Journal* j) {
  return [j](const std::string& driver, const std::string& url, const cancel::Token& build) -> Result<CollectorPtr> {
    std::string name;
    if (driver == "fake" || driver == "sqlite") name = driver;
    if (driver == "postgres" || driver == "postgresql") name = "postgres";
    if (driver == "broken") return Errf("cannot parse {}: bad port", url);
    if (driver == "flaky") {
      std::lock_guard lock(j->mu);
      if (!j->flakyError.empty()) {
        auto failed = Errf("{} ({})", j->flakyError, url);
        failed.value().hint = j->flakyHint;
        return failed;
      }
      name = driver;
    }
    if (name.empty()) return NewCollector(driver, url, build);  // the real table's error text
    std::lock_guard lock(j->mu);
    j->built++;
    return std::make_unique<FakeCollector>(name, url, j);
  };
}

// One tick's passes as the run loop runs them (Collect), for the tests that
// look at the outcomes rather than at the window.
std::vector<Manager::PassOutcome> Passes(Manager& m, const cancel::Token& token) {
  aggregate::Window w(aggregate::Instant::Now());
  return m.Collect(token, w).outcomes;
}

// Gives each test a fresh directory, journal and log capture. `dir_` is declared before `path_`
// because the path is computed from it during construction.
class ManagerTest : public testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a Reload on the next line reads the full content.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }
  std::vector<std::string> TakeLines() { return log_.TakeMessages(); }

  testsupport::ScratchDir dir_;
  std::string path_ = dir_.Path("databases.json");
  Journal journal_;
  testsupport::CapturedOutput log_;
};

// Runs the manager's Watch on a thread of its own, under a token of its own,
// until Stop (or the end of the scope) cancels the token and waits for Watch
// to return.
class Watching {
 public:
  Watching(Manager& m, std::chrono::milliseconds period) : thread_([this, &m, period] { m.Watch(root_, period); }) {}
  ~Watching() { Stop(); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  void Stop() {
    root_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  cancel::Token root_ = cancel::Token::Root();  // before thread_, which reads it
  std::thread thread_;
};

// Builds that wait (a seed list behind a silent name server) run side by
// side: each "slow" build here ends only once every one of them has started,
// or gives up after a long wait and fails. Their lines still come in file
// order, the quick entry's among them.
TEST_F(ManagerTest, BuildsRunSideBySideAndAreLoggedInFileOrder) {
  Write(R"([{"driver":"slow","url":"1"},{"driver":"slow","url":"2"},{"driver":"fake","url":"q"},)"
        R"({"driver":"slow","url":"3"}])");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto inner = FakeFactory(&journal_);
  Factory factory = [&](const std::string& driver, const std::string& url,
                        const cancel::Token& build) -> Result<CollectorPtr> {
    if (driver != "slow") return inner(driver, url, build);
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return started == 3; })) return Errf("built alone ({})", url);
    return Errf("slow {} done", url);
  };
  Manager m(path_, factory);
  const auto t0 = std::chrono::steady_clock::now();
  ManagerTestPeer(m).Reload();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"dbmanager: slow: slow 1 done", "dbmanager: slow: slow 2 done",
                                                   "dbmanager: loaded fake", "dbmanager: slow: slow 3 done"}));
  EXPECT_EQ(m.ActiveCount(), 1u);
}

// The watcher's token ends builds in progress: Watch returns at once, logs
// nothing for the builds it gave up and leaves no collector behind.
TEST_F(ManagerTest, WatchReturnsAtOnceWhenItsTokenEndsDuringBuilds) {
  Write(R"([{"driver":"fake","url":"a"},{"driver":"hang","url":"1"},{"driver":"hang","url":"2"}])");
  auto inner = FakeFactory(&journal_);
  std::atomic<int> waiting{0};
  Factory factory = [&](const std::string& driver, const std::string& url,
                        const cancel::Token& build) -> Result<CollectorPtr> {
    if (driver != "hang") return inner(driver, url, build);
    waiting++;
    // As a lookup with no answer does: only the build's end stops it.
    build.WaitFor(60s);
    return Err(ErrorKind::kCancelled, build.Reason());
  };
  Manager m(path_, factory);
  Watching watching(m, 1h);
  for (int i = 0; i < 1000 && waiting.load() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), 2);
  const auto t0 = std::chrono::steady_clock::now();
  watching.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{});
  EXPECT_EQ(m.ActiveCount(), 0u);
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.built, journal_.closed);
}

TEST_F(ManagerTest, UnknownDriverIsLoggedAndSkipped) {
  Write(R"([{"driver":"foo","url":"x"},{"driver":"fake","url":"y"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  // A refused entry does not stop the loop: the entry after it is still built, and the lines come
  // out in file order.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             R"(dbmanager: foo: unknown driver "foo" (supported: mysql, mariadb, postgres, redis, mongodb, sqlite))",
                             "dbmanager: loaded fake"}));
  EXPECT_EQ(m.ActiveCount(), 1u);
}

// Driver names and error texts come from the operator's file: a newline in
// one would start a forged log line of its own, an ESC would drive the
// terminal that shows the journal. Each is quoted, its line kept whole; an
// ordinary name, or one in UTF-8 beyond ASCII, prints as it is.
TEST_F(ManagerTest, ControlCharactersInNamesAndErrorsAreQuotedInTheLogLine) {
  // Builds any driver whose URL is "ok"; other URLs fail with the URL in the
  // error, raw, as some engines' parsers give it.
  Factory factory = [this](const std::string& driver, const std::string& url,
                           const cancel::Token&) -> Result<CollectorPtr> {
    if (url != "ok") return Errf("cannot parse {}: bad port", url);
    return std::make_unique<FakeCollector>(driver, url, &journal_);
  };
  struct Case {
    const char* name;
    std::string driver;  // as written in the JSON file, escapes and all
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"ordinary name", "mysql", "ok", "dbmanager: loaded mysql"},
      {"UTF-8 name", "caf\xc3\xa9", "ok", "dbmanager: loaded caf\xc3\xa9"},
      {"newline in a loaded name", R"(my\nsql)", "ok", R"(dbmanager: loaded "my\nsql")"},
      {"ESC in a loaded name", R"(\u001b[2Jsql)", "ok", R"(dbmanager: loaded "\x1b[2Jsql")"},
      {"C1 CSI in a loaded name", R"(\u009b2Jsql)", "ok", R"(dbmanager: loaded "\u009b2Jsql")"},
      {"forged line in a failed name", R"(x\n2024/01/01 00:00:00 dbmanager: loaded mysql)", "bad",
       R"(dbmanager: "x\n2024/01/01 00:00:00 dbmanager: loaded mysql": cannot parse bad: bad port)"},
      {"controls in the error text", "redis", R"(a\rb\u007f\u001b]0;t\u0007)",
       R"(dbmanager: redis: "cannot parse a\rb\x7f\x1b]0;t\a: bad port")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(R"([{"driver":")" + c.driver + R"(","url":")" + c.url + R"("}])");
    Manager m(path_, factory);
    ManagerTestPeer(m).Reload();
    EXPECT_EQ(TakeLines(), std::vector<std::string>{c.want});
  }
}

TEST_F(ManagerTest, RebuildsOnlyWhenTheBytesChange) {
  const std::string content = R"([{"driver":"fake","url":"a"},{"driver":"postgresql","url":"b"}])";
  Write(content);
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  // The log shows the driver as spelled in the file, "postgresql", although the collector's own
  // name is "postgres".
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"dbmanager: loaded fake", "dbmanager: loaded postgresql"}));
  EXPECT_EQ(journal_.built, 2);

  Write(content);  // same bytes
  ManagerTestPeer(m).Reload();
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(journal_.built, 2);
  EXPECT_EQ(journal_.closed, 0);

  // The trailing space leaves the JSON with the same meaning but changes the digest. Two more
  // builds make 4, and the 2 replaced collectors are closed.
  Write(content + " ");  // one added space rebuilds everything
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"dbmanager: loaded fake", "dbmanager: loaded postgresql"}));
  EXPECT_EQ(journal_.built, 4);
  EXPECT_EQ(journal_.closed, 2) << "the old set is closed after the swap";
  EXPECT_EQ(m.ActiveCount(), 2u);
}

TEST_F(ManagerTest, DeletedFileEmptiesTheSetAndRestoringTheSameBytesLoadsAgain) {
  const std::string content = R"([{"driver":"fake","url":"a"}])";
  Write(content);
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  ASSERT_EQ(m.ActiveCount(), 1u);
  // A missing file is the one read failure that empties the set. It also resets the stored digest;
  // otherwise the identical bytes written below would count as unchanged and load nothing.
  fs::remove(path_);
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(m.ActiveCount(), 0u);
  EXPECT_EQ(journal_.closed, 1);
  TakeLines();
  Write(content);  // undoing a mistaken delete
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(m.ActiveCount(), 1u);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"dbmanager: loaded fake"});
}

TEST_F(ManagerTest, BrokenOrUnreadableFileKeepsTheCurrentSet) {
  Write(R"([{"driver":"fake","url":"a"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  TakeLines();

  // A parse failure returns before the digest is stored, so the second reload sees these bytes as
  // new again and logs a second line.
  Write("[{");
  ManagerTestPeer(m).Reload();
  ManagerTestPeer(m).Reload();
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u) << "a broken file is reported at every reload";
  for (const auto& l : lines) EXPECT_EQ(l.rfind("dbmanager: invalid config: ", 0), 0u) << l;
  EXPECT_EQ(m.ActiveCount(), 1u);

  // Reading fails, but not because the file is missing. A FIFO or a device
  // would hold the watcher in read (and so the shutdown) or fill memory; a
  // list over the cap would load, were the cap not held.
  std::string oversized = R"([{"driver":"fake","url":"b"}])";
  // Padding with spaces keeps the list valid JSON while making it one byte longer than the cap, so
  // size is the sole ground for refusing it.
  oversized.resize(kMaxListBytes + 1, ' ');
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a directory", [&] { fs::create_directory(path_); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }},
      {"a valid list over the size cap", [&] { Write(oversized); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, beginning with the broken file from above. For the
    // symlink this removes the link and not its target.
    fs::remove(path_);
    c.arrange();
    ManagerTestPeer(m).Reload();
    // These failures return early without logging, and the set built from the first file stays as
    // it was: one build, no close.
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_EQ(m.ActiveCount(), 1u);
    EXPECT_EQ(journal_.built, 1);
    EXPECT_EQ(journal_.closed, 0);
  }
}

// The code is looked up from the collector's Name(), not from the file's spelling. The alias case
// gives 2 because the fake reports "postgres"; "postgresql" itself would map to 0.
TEST_F(ManagerTest, DriverCodeComesFromTheFirstCollector) {
  struct Case {
    std::string name;
    std::string content;
    bool wantDB;
    uint8_t wantCode;
  };
  const std::vector<Case> cases = {
      {"sqlite first", R"([{"driver":"sqlite","url":"a"},{"driver":"postgres","url":"b"}])", true, 5},
      {"postgresql alias", R"([{"driver":"postgresql","url":"b"},{"driver":"sqlite","url":"a"}])", true, 2},
      {"empty list leaves the window alone", "[]", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    Manager m(path_, FakeFactory(&journal_));
    ManagerTestPeer(m).Reload();
    aggregate::Window w(aggregate::Instant::Now());
    // With an empty set Collect returns before it stamps the window, which leaves dbDriver without
    // a value in the last case.
    m.Collect(cancel::Token::Root(), w);
    auto s = w.Snapshot();
    ASSERT_EQ(s.dbDriver.has_value(), c.wantDB);
    if (c.wantDB) {
      EXPECT_EQ(*s.dbDriver, c.wantCode);
      EXPECT_DOUBLE_EQ(*s.dbConnPct, 10);
    }
  }
}

// A one-shot caller holds its own collectors: the same functions build them
// and fill its window, a failed pass counting for what it read before failing.
TEST_F(ManagerTest, OwnCollectorsAreBuiltAndPassedAsTheManagersAre) {
  const std::string sqlite = "sqlite", broken = "broken", fake = "fake";
  const std::string partial = "partial", bad = "x", sized = "size=7 after=0";
  const std::vector<Wanted> wanted = {{&sqlite, &partial}, {&broken, &bad}, {&fake, &sized}};
  workers::Pool pool;
  auto made = BuildSideBySide(wanted, FakeFactory(&journal_), cancel::Token::Root(), pool);
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[0].collector.has_value() && *made[0].collector);
  ASSERT_FALSE(made[1].collector.has_value());
  EXPECT_EQ(made[1].collector.error().message, "cannot parse x: bad port");
  ASSERT_TRUE(made[2].collector.has_value() && *made[2].collector);
  for (const auto& m : made) EXPECT_GE(m.took.count(), 0);

  std::vector<CollectorPtr> list;
  list.push_back(std::move(*made[0].collector));
  list.push_back(std::move(*made[2].collector));
  aggregate::Window w(aggregate::Instant::Now());
  auto outcomes = RunPassesInto(list, cancel::Token::Root(), pool, w);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_FALSE(outcomes[0].status.has_value());
  EXPECT_EQ(outcomes[0].status.error().message, "lost the server");
  EXPECT_TRUE(outcomes[1].status.has_value());
  auto s = w.Snapshot();
  EXPECT_EQ(s.dbDriver, std::optional<uint8_t>(5)) << "stamped with the first collector's driver";
  EXPECT_EQ(s.dbConnPct, std::optional<double>(10)) << "the failed pass's reading is kept";
  EXPECT_EQ(s.dbSizeBytes, std::optional<uint64_t>(7));

  CloseSideBySide(list, pool);
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.closed, journal_.built);
}

// A build no thread took up is a failure with a reason, never an empty
// collector a caller would run.
TEST_F(ManagerTest, BuildsNotStartedBeforeTheTokenEndedFailWithTheReason) {
  const std::string fake = "fake", url = "a";
  const std::vector<Wanted> wanted = {{&fake, &url}, {&fake, &url}, {&fake, &url}};
  auto token = cancel::Token::Root();
  token.Cancel();
  workers::Pool pool;
  auto made = BuildSideBySide(wanted, FakeFactory(&journal_), token, pool);
  ASSERT_EQ(made.size(), wanted.size());
  for (size_t i = 0; i < made.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(made[i].collector.has_value());
    EXPECT_FALSE(made[i].collector.error().message.empty());
  }
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.built, 0);
}

TEST_F(ManagerTest, ObserverIsToldOfEveryPassInFileOrder) {
  Write(R"([{"driver":"postgresql","url":"b"},{"driver":"sqlite","url":"a"},{"driver":"fake","url":"c"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  aggregate::Window w(aggregate::Instant::Now());
  std::vector<std::string> seen;
  // The observer runs on the calling thread after all passes have been joined, so `seen` needs no
  // lock and its order is that of the file, not of completion.
  m.Collect(cancel::Token::Root(), w, [&](std::string_view driver, std::chrono::steady_clock::duration took) {
    EXPECT_GE(took.count(), 0);
    seen.emplace_back(driver);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"postgres", "sqlite", "fake"}));
}

TEST_F(ManagerTest, SilentServersShareOneDeadlineInsteadOfAddingUp) {
  // Eight silent monitors one after another would take eight deadlines.
  std::string list = "[";
  for (int i = 0; i < 8; i++) list += std::string(i ? "," : "") + R"({"driver":"fake","url":"silent"})";
  Write(list + "]");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = Passes(m, cancel::Token::WithTimeout(cancel::Token::Root(), 400ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcomes.size(), 8u);
  for (const auto& o : outcomes) EXPECT_FALSE(o.status.has_value());
  // A pass's own clock starts when its thread does, which a loaded machine
  // may delay; the call as a whole must have waited for the deadline.
  EXPECT_GE(took, 390ms) << "a silent pass returned before the deadline";
  EXPECT_LT(took, 8 * 400ms / 2) << "the passes ran one after another";
}

TEST_F(ManagerTest, ReadingsReachTheWindowInFileOrderWhateverOrderThePassesEnd) {
  // The first entry ends last; its size must still be overwritten by the
  // second's, as "last size wins" reads in file order.
  Write(R"([{"driver":"fake","url":"size=111 after=300"},{"driver":"fake","url":"size=222 after=0"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  aggregate::Window w(aggregate::Instant::Now());
  // The second pass ends at once and the first about 300 ms later. Outcomes are stored by index
  // and added after the join, so the window gets 111 and then 222; adding them on completion would
  // leave 111.
  m.Collect(cancel::Token::Root(), w);
  EXPECT_EQ(w.Snapshot().dbSizeBytes, 222u);
}

TEST_F(ManagerTest, CancellingTheTokenEndsThePassesInProgressAndStartsNoOther) {
  Write(R"([{"driver":"fake","url":"silent"},{"driver":"fake","url":"silent"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  auto root = cancel::Token::Root();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    root.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = Passes(m, root);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_EQ(o.status.error().message, "context canceled");
  EXPECT_LT(took, collectors::kPassLimit / 2) << "the passes did not notice the cancellation";

  aggregate::Window w(aggregate::Instant::Now());
  m.Collect(root, w);
  for (const auto& o : Passes(m, root)) EXPECT_TRUE(o.driver.empty()) << "a pass started after cancellation";
}

TEST_F(ManagerTest, AnEntryThatFailedToBuildIsTriedAgainAndJoinsTheSetInItsPlace) {
  Write(R"([{"driver":"fake","url":"a"},{"driver":"flaky","url":"redis://u:Pw-flaky@b:1"},{"driver":"sqlite","url":"c"}])");
  Manager m(path_, FakeFactory(&journal_));
  journal_.flakyError = "lookup b: temporary failure";
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "dbmanager: loaded fake",
                             "dbmanager: flaky: lookup b: temporary failure (redis://u:xxxxx@b:1)",
                             "dbmanager: loaded sqlite"}));
  ManagerTestPeer(m).Reload();  // same file, same failure: tried again, nothing new to say
  EXPECT_EQ(TakeLines(), std::vector<std::string>{});
  EXPECT_EQ(m.ActiveCount(), 2u);
  journal_.flakyError = "cannot read tlsCAFile";
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"dbmanager: flaky: cannot read tlsCAFile (redis://u:xxxxx@b:1)"}));
  journal_.flakyError.clear();
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"dbmanager: loaded flaky"}));
  std::vector<std::string> order;
  for (const auto& o : Passes(m, cancel::Token::Root())) order.emplace_back(o.driver);
  EXPECT_EQ(order, (std::vector<std::string>{"fake", "flaky", "sqlite"})) << "the late entry must take its file position";
  ManagerTestPeer(m).Reload();
  EXPECT_EQ(TakeLines(), std::vector<std::string>{});
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.closed, 0) << "collectors already running must be kept, not rebuilt";
}

// A build error's hint (what to write instead) shows in the status, masked
// like the rest; the log line keeps the engine's text alone, at the first
// reload and when a retry fails differently.
TEST_F(ManagerTest, ABuildErrorsHintShowsInTheStatusNotInTheLogLine) {
  Write(R"([{"driver":"flaky","url":"mysql://u:Pw-hinted@b:1/"}])");
  Manager m(path_, FakeFactory(&journal_));
  journal_.flakyError = "default addr for network 'b:1' unknown";
  journal_.flakyHint = "write user:password@tcp(host:port)/db, not Pw-hinted";
  struct Step {
    std::string error;
    std::string logLine;
  };
  const Step steps[] = {
      {"default addr for network 'b:1' unknown", "dbmanager: flaky: default addr for network 'b:1' unknown"},
      {"another failure", "dbmanager: flaky: another failure"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.error);
    journal_.flakyError = step.error;
    ManagerTestPeer(m).Reload();
    const std::string masked = "(mysql://u:xxxxx@b:1/)";
    EXPECT_EQ(TakeLines(), std::vector<std::string>{step.logLine + " " + masked});
    auto r = m.TakeListReport();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].buildError,
              step.error + " " + masked + "; write user:password@tcp(host:port)/db, not xxxxx");
  }
}

// What each reload found reaches the run loop once, numbered by the set it
// left active, so passes of a replaced set can be told from the new set's.
TEST_F(ManagerTest, EveryReloadIsReportedOnceWithTheNumberOfTheSetItLeft) {
  using Outcome = status::MonitorList::Outcome;
  Manager m(path_, FakeFactory(&journal_));
  EXPECT_FALSE(m.TakeListReport().has_value()) << "no reload yet";

  Write(R"([{"driver":"fake","url":"a"},{"driver":"flaky","url":"redis://u:Pw-flaky@b:1"}])");
  journal_.flakyError = "lookup b: temporary failure";
  ManagerTestPeer(m).Reload();
  auto r = m.TakeListReport();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(m.TakeListReport().has_value()) << "taken once";
  EXPECT_EQ(r->outcome, Outcome::kLoaded);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[0].driver, "fake");
  EXPECT_FALSE(r->entries[0].buildError.has_value());
  EXPECT_EQ(r->entries[1].url, "redis://u:xxxxx@b:1");
  EXPECT_EQ(r->entries[1].buildError, "lookup b: temporary failure (redis://u:xxxxx@b:1)");
  aggregate::Window window(aggregate::Instant::Now());
  auto passes = m.Collect(cancel::Token::Root(), window);
  EXPECT_EQ(passes.generation, r->generation);
  ASSERT_EQ(passes.outcomes.size(), 1u);
  EXPECT_EQ(passes.outcomes[0].position, 0u);

  // The failed entry built at the next reload: a new set, its position kept.
  journal_.flakyError.clear();
  ManagerTestPeer(m).Reload();
  auto built = m.TakeListReport();
  ASSERT_TRUE(built.has_value());
  EXPECT_NE(built->generation, r->generation);
  EXPECT_FALSE(built->entries[1].buildError.has_value());
  passes = m.Collect(cancel::Token::Root(), window);
  EXPECT_EQ(passes.generation, built->generation);
  ASSERT_EQ(passes.outcomes.size(), 2u);
  EXPECT_EQ(passes.outcomes[1].position, 1u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    Outcome want;
    bool sameSet;
  };
  const Case cases[] = {
      {"a broken file keeps the set", [&] { Write("[{"); }, Outcome::kInvalid, true},
      {"an unreadable file keeps the set", [&] {
         fs::remove(path_);
         fs::create_directory(path_);
       },
       Outcome::kUnreadable, true},
      {"a missing file empties it", [&] { fs::remove(path_); }, Outcome::kMissing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = m.Collect(cancel::Token::Root(), window).generation;
    c.arrange();
    ManagerTestPeer(m).Reload();
    auto got = m.TakeListReport();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, c.want);
    EXPECT_TRUE(got->entries.empty());
    EXPECT_EQ(got->generation == before, c.sameSet);
    if (c.want != Outcome::kMissing) {
      EXPECT_FALSE(got->error.empty());
    }
  }
  TakeLines();
}

// The lookup is exact and case-sensitive and knows listed names alone, so the alias "postgresql"
// and "MySQL" give 0, the code for no driver. MySQL and MariaDB share code 1.
TEST(DriverIDTest, Table) {
  struct Case {
    std::string name;
    uint8_t want;
  };
  for (const auto& c : std::vector<Case>{{"mysql", 1}, {"mariadb", 1}, {"postgres", 2}, {"redis", 3}, {"mongodb", 4},
                                         {"sqlite", 5}, {"postgresql", 0}, {"MySQL", 0}, {"", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DriverID(c.name), c.want);
  }
}

TEST(FactoryTest, SQLiteIsBuiltAndUnknownNamesAreRefusedWithTheNameQuoted) {
  auto made = NewCollector("sqlite", "/tmp/x.db", cancel::Token::Root());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Name(), "sqlite");
  auto bad = NewCollector("SQLite\n", "x", cancel::Token::Root());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "unknown driver \"SQLite\\n\" (supported: mysql, mariadb, postgres, redis, mongodb, sqlite)");
}

TEST_F(ManagerTest, ConstructorErrorNeverLogsThePassword) {
  // The password holds a percent-encoded slash, so masking has to cover the escaped form as it
  // stands in the URL.
  Write(R"([{"driver":"broken","url":"redis://user:Sup3r%2Fsecret@db:6379"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "dbmanager: broken: cannot parse redis://user:xxxxx@db:6379: bad port");
  // Kept apart from the exact match above, so that a later change to the message's wording still
  // leaves a check on the password.
  EXPECT_EQ(lines[0].find("Sup3r"), std::string::npos);
}

TEST_F(ManagerTest, SwapWaitsForARunningPassAndClosesOnceAfterIt) {
  Write(R"([{"driver":"fake","url":"block"}])");
  Manager m(path_, FakeFactory(&journal_));
  ManagerTestPeer(m).Reload();
  {
    // Reset under the gate's mutex before the pass thread exists; a leftover `released` would let
    // the pass run through without blocking.
    std::lock_guard lock(FakeCollector::gateMu);
    FakeCollector::entered = false;
    FakeCollector::released = false;
  }
  aggregate::Window w(aggregate::Instant::Now());
  std::thread pass([&] { m.Collect(cancel::Token::Root(), w); });
  {
    std::unique_lock lock(FakeCollector::gateMu);
    // Once `entered` is seen, the pass is inside Collect and holds Manager's shared lock. Starting
    // the swap earlier could let it win the lock and empty the set first.
    FakeCollector::gateCv.wait(lock, [] { return FakeCollector::entered; });
  }
  std::atomic<bool> swapped{false};
  std::thread watcher([&] {
    ManagerTestPeer(m).Swap({});
    swapped = true;
  });
  // Gives the swap time to reach the exclusive lock. A slow machine cannot make the check below
  // fail, since the swap cannot finish while the pass is blocked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(swapped.load()) << "the swap must wait for the pass holding the shared lock";
  {
    std::lock_guard lock(journal_.mu);
    EXPECT_EQ(journal_.closed, 0) << "never closed while collecting";
  }
  {
    // The journal lock above has been released by now. The pass ends, drops the shared lock, and
    // the waiting swap can then install the empty set and close the fake.
    std::lock_guard lock(FakeCollector::gateMu);
    FakeCollector::released = true;
  }
  FakeCollector::gateCv.notify_all();
  pass.join();
  watcher.join();
  EXPECT_TRUE(swapped.load());
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.closed, 1);
  EXPECT_EQ(journal_.doubleClose, 0);
}

TEST_F(ManagerTest, ReloadsRacingPassesNeverUseAClosedCollector) {
  Manager m(path_, FakeFactory(&journal_));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; i++) {
      // Each tenth round deletes the file, 20 of the 200, which empties the set. The other 180 put
      // the round number in the second URL, so the bytes differ and two collectors are built each
      // time, 360 in all.
      if (i % 10 == 9) {
        fs::remove(path_);
      } else {
        Write(R"([{"driver":"fake","url":"a"},{"driver":"sqlite","url":")" + std::to_string(i) + R"("}])");
      }
      // Writing and reloading share one thread, so no reload meets a half-written file; the race
      // under test is between the swap and the passes.
      ManagerTestPeer(m).Reload();
    }
    stop = true;
  });
  std::thread runLoop([&] {
    while (!stop) {
      aggregate::Window w(aggregate::Instant::Now());
      m.Collect(cancel::Token::Root(), w);
    }
  });
  writer.join();
  runLoop.join();
  // Empties the set explicitly, so that the counts below do not depend on Manager's destructor,
  // which runs after them.
  ManagerTestPeer(m).Swap({});
  std::lock_guard lock(journal_.mu);
  EXPECT_EQ(journal_.collectAfterClose, 0);
  EXPECT_EQ(journal_.doubleClose, 0);
  EXPECT_EQ(journal_.closed, journal_.built) << "every collector built is closed exactly once";
}

// How long a test waits for the watcher to do what it was asked; far below
// the hour-long periods the tests give it, so only a request can explain it.
constexpr auto kPromptly = 5s;

// Waits until the manager holds `n` collectors or `within` has passed.
size_t WaitForActive(const Manager& m, size_t n, cancel::Clock::duration within) {
  const auto until = cancel::Clock::now() + within;
  while (m.ActiveCount() != n && cancel::Clock::now() < until) std::this_thread::sleep_for(5ms);
  return m.ActiveCount();
}

TEST_F(ManagerTest, ReloadSoonLoadsAnEditedListAtOnceWithoutWaitingForThePeriod) {
  Write(R"([{"driver":"fake","url":"a"}])");
  Manager m(path_, FakeFactory(&journal_));
  m.ReloadSoon();  // before Watch: nothing to wake, nothing breaks
  Watching watching(m, 1h);
  EXPECT_EQ(WaitForActive(m, 1, kPromptly), 1u);
  for (size_t n = 2; n <= 3; n++) {  // every request is served, not just the first
    SCOPED_TRACE(n);
    std::string list = "[";
    for (size_t i = 0; i < n; i++) list += std::string(i ? "," : "") + R"({"driver":"fake","url":"a"})";
    Write(list + "]");
    m.ReloadSoon();
    EXPECT_EQ(WaitForActive(m, n, kPromptly), n);
  }
  EXPECT_EQ(TakeLines(), std::vector<std::string>(6, "dbmanager: loaded fake"));
  const auto start = cancel::Clock::now();
  watching.Stop();  // the wait still ends with the token, hour-long period or not
  EXPECT_LT(cancel::Clock::now() - start, kPromptly);
  EXPECT_EQ(m.ActiveCount(), 0u);
  Write(R"([{"driver":"fake","url":"b"}])");
  m.ReloadSoon();  // after Watch: no reload of its own
  EXPECT_EQ(m.ActiveCount(), 0u);
}

// A request that comes while a reload is building (SIGHUP right after an edit,
// during a slow connect) must bring one more reload, or the edit waits a
// whole period.
TEST_F(ManagerTest, ReloadSoonDuringAReloadIsServedRightAfterIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool building = false;
  bool release = false;
  Factory holding = [&, inner = FakeFactory(&journal_)](const std::string& driver, const std::string& url,
                                                        const cancel::Token& build) -> Result<CollectorPtr> {
    if (url == "hold") {
      std::unique_lock lock(mu);
      building = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return inner(driver, url, build);
  };
  Write(R"([{"driver":"fake","url":"hold"}])");
  Manager m(path_, holding);
  Watching watching(m, 1h);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return building; });
  }
  // The reload in progress has read the old list already.
  Write(R"([{"driver":"fake","url":"a"},{"driver":"fake","url":"b"}])");
  m.ReloadSoon();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(WaitForActive(m, 2, kPromptly), 2u);
}

// Watch loads at once, follows an edit on its period and closes everything
// when its token ends. Requests must not upset the periodic reloads: an edit
// with no request after it is still picked up on the period.
TEST_F(ManagerTest, WatchLoadsAtOnceFollowsChangesAndClosesEverythingOnCancel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    int requestsBeforeTheEdit;
  };
  const Case cases[] = {
      {"no request", 30ms, 0},
      {"the period goes on after requests", 50ms, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(R"([{"driver":"fake","url":"a"}])");
    Manager m(path_, FakeFactory(&journal_));
    Watching watching(m, c.period);
    EXPECT_EQ(WaitForActive(m, 1, kPromptly), 1u);
    for (int i = 0; i < c.requestsBeforeTheEdit; i++) m.ReloadSoon();
    Write(R"([{"driver":"fake","url":"a"},{"driver":"fake","url":"b"}])");
    EXPECT_EQ(WaitForActive(m, 2, kPromptly), 2u);
    watching.Stop();
    EXPECT_EQ(m.ActiveCount(), 0u);
    std::lock_guard lock(journal_.mu);
    EXPECT_EQ(journal_.closed, journal_.built);
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
