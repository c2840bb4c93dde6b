// One steady-state pass of the MariaDB and the PostgreSQL collector against a
// throwaway local server each: the pass's wall time, the statements it sends
// (each one a round trip) and the connections it opens. Both servers are
// started once and shared by every run; the collectors are warmed up first so
// that the pooled connection already exists.
//
// Round trips are counted on the client by wrapping the engine's own
// connector (the collector takes its pool, so it runs unchanged over the
// counting connections) and, for MariaDB, also on the server from the global
// "Questions" counter. New connections are counted by the pool and on the
// server ("Connections" for MariaDB, backends started during the run for
// PostgreSQL).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/dsn.h"
#include "internal/collectors/mysql/mysql.h"
#include "internal/collectors/mysql/test_server.h"
#include "internal/collectors/postgres/conn.h"
#include "internal/collectors/postgres/postgres.h"
#include "internal/collectors/postgres/settings.h"
#include "internal/collectors/postgres/test_server.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"
#include "internal/collectors/sql/sqlpool.h"

namespace {

using namespace zelvora;

constexpr double kMaxRoundTrips = 3;
constexpr int kWarmUpPasses = 5;

// What the counting connections have seen; shared with the connections, which
// the pool may destroy after the collector is gone.
struct Tally {
  std::atomic<uint64_t> statements{0};
  std::atomic<uint64_t> connects{0};  // successful ones, as the pool counts them
};

class CountingConn : public sqlpool::Conn {
 public:
  CountingConn(std::unique_ptr<sqlpool::Conn> inner, std::shared_ptr<Tally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  Status Query(const cancel::Token& token, std::string_view statement) override {
    tally_->statements.fetch_add(1, std::memory_order_relaxed);
    return inner_->Query(token, statement);
  }
  Result<bool> NextRow(const cancel::Token& token, std::vector<sqlpool::Value>& row) override {
    return inner_->NextRow(token, row);
  }
  [[nodiscard]] bool Reusable() const override { return inner_->Reusable(); }
  bool Alive() override { return inner_->Alive(); }

 private:
  std::unique_ptr<sqlpool::Conn> inner_;
  std::shared_ptr<Tally> tally_;
};

class CountingConnector : public sqlpool::Connector {
 public:
  CountingConnector(std::unique_ptr<sqlpool::Connector> inner, std::shared_ptr<Tally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  Result<std::unique_ptr<sqlpool::Conn>> Connect(const cancel::Token& token) override {
    auto conn = inner_->Connect(token);
    ZELVORA_TRY(conn);
    tally_->connects.fetch_add(1, std::memory_order_relaxed);
    return std::make_unique<CountingConn>(std::move(*conn), tally_);
  }

 private:
  std::unique_ptr<sqlpool::Connector> inner_;
  std::shared_ptr<Tally> tally_;
};

// Counters read before and after a run; the difference is the run's cost.
struct Sample {
  uint64_t statements = 0;        // sent by the collector
  uint64_t opened = 0;            // connections the collector's pool made
  uint64_t serverStatements = 0;  // as the server counts them, where it can
  uint64_t serverConnections = 0;
  std::string since;  // PostgreSQL: the server's clock when the sample was taken
};

// Per-pass figures over every run of one engine, for the verdict line.
struct Totals {
  uint64_t passes = 0;
  uint64_t statements = 0;
  uint64_t opened = 0;
  uint64_t serverStatements = 0;
  uint64_t serverConnections = 0;
  bool serverStatementsKnown = false;
  std::chrono::nanoseconds wall{0};
};

class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  virtual collectors::DBCollector& Collector() = 0;
  [[nodiscard]] virtual Result<Sample> Take() = 0;
  // Figures of a run between `before` and `after`; fills the server's counts.
  virtual Status Finish(const Sample& before, const Sample& after, uint64_t& serverStatements,
                        uint64_t& serverConnections, bool& statementsKnown) = 0;

  Totals totals;
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
};

// --- MariaDB ---------------------------------------------------------------

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

class Mariadb : public Engine {
 public:
  static Result<std::unique_ptr<Mariadb>> Start() {
    if (auto why = collectors::mysql::testserver::TestServer::Unavailable(false)) return Err(*why);
    collectors::mysql::InitLibrary();
    auto server = collectors::mysql::testserver::TestServer::Start({});
    ZELVORA_TRY(server);
    std::unique_ptr<Mariadb> e(new Mariadb);
    e->server_ = std::move(*server);

    auto cfg = collectors::mysql::ParseDSN(e->server_->MonitorDSN());
    ZELVORA_TRY(cfg);
    auto pool = std::make_unique<sqlpool::Pool>(
        std::make_unique<CountingConnector>(collectors::mysql::NewConnector(std::move(*cfg)), e->tally));
    e->collector_ = std::make_unique<collectors::mysql::Collector>(std::move(pool));

    // The administrator's session over the socket stays open for the whole
    // run, so reading the counters makes no connection of its own.
    e->admin_.reset(mysql_init(nullptr));
    if (!e->admin_) return Err("mysql_init failed");
    std::string socket = e->server_->Socket();
    if (!mysql_real_connect(e->admin_.get(), nullptr, "root", nullptr, nullptr, 0, socket.c_str(), 0))
      return Errf("administrator session: {}", mysql_error(e->admin_.get()));

    // What the counter reads themselves add to "Questions": two reads in a
    // row, as a run makes around its passes.
    auto a = e->Take();
    ZELVORA_TRY(a);
    auto b = e->Take();
    ZELVORA_TRY(b);
    e->readCost_ = b->serverStatements - a->serverStatements;
    return e;
  }

  [[nodiscard]] std::string_view Name() const override { return "mariadb"; }
  collectors::DBCollector& Collector() override { return *collector_; }

  Result<Sample> Take() override {
    Sample s;
    s.statements = tally->statements.load();
    s.opened = tally->connects.load();
    MYSQL* m = admin_.get();
    if (mysql_query(m, "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions','Connections')") != 0)
      return Errf("status read: {}", mysql_error(m));
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) return Errf("status read: {}", mysql_error(m));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::string name = row[0] ? row[0] : "";
      uint64_t v = row[1] ? std::strtoull(row[1], nullptr, 10) : 0;
      if (name == "Questions") s.serverStatements = v;
      if (name == "Connections") s.serverConnections = v;
    }
    mysql_free_result(res);
    return s;
  }

  Status Finish(const Sample& before, const Sample& after, uint64_t& serverStatements, uint64_t& serverConnections,
                bool& statementsKnown) override {
    uint64_t d = after.serverStatements - before.serverStatements;
    serverStatements = d >= readCost_ ? d - readCost_ : 0;
    serverConnections = after.serverConnections - before.serverConnections;
    statementsKnown = true;
    return {};
  }

 private:
  Mariadb() = default;

  std::unique_ptr<collectors::mysql::testserver::TestServer> server_;
  std::unique_ptr<collectors::mysql::Collector> collector_;
  MysqlHandle admin_;
  uint64_t readCost_ = 0;
};

// --- PostgreSQL ------------------------------------------------------------

constexpr std::string_view kPgUser = collectors::postgres::testserver::kTrustUser;

class Postgres : public Engine {
 public:
  static Result<std::unique_ptr<Postgres>> Start() {
    if (auto why = collectors::postgres::testserver::TestServer::Unavailable()) return Err(*why);
    auto server = collectors::postgres::testserver::TestServer::Start({});
    ZELVORA_TRY(server);
    std::unique_ptr<Postgres> e(new Postgres);
    e->server_ = std::move(*server);

    std::string url = fmt::format("host=127.0.0.1 port={} user={} dbname=postgres sslmode=disable",
                                  e->server_->Port(), kPgUser);
    auto canceller = std::make_shared<collectors::postgres::CancelHelper>();
    auto pool = std::make_unique<sqlpool::Pool>(std::make_unique<CountingConnector>(
        collectors::postgres::NewConnector(
            url, std::make_shared<const collectors::postgres::Environment>(collectors::postgres::Environment{}),
            canceller),
        e->tally));
    e->collector_ = std::make_unique<collectors::postgres::Collector>(std::move(pool), canceller);

    auto admin = collectors::postgres::testserver::AdminSession::Open(*e->server_);
    ZELVORA_TRY(admin);
    e->admin_ = std::move(*admin);
    return e;
  }

  [[nodiscard]] std::string_view Name() const override { return "postgresql"; }
  collectors::DBCollector& Collector() override { return *collector_; }

  Result<Sample> Take() override {
    Sample s;
    s.statements = tally->statements.load();
    s.opened = tally->connects.load();
    auto now = admin_->Exec("SELECT clock_timestamp()::text");
    ZELVORA_TRY(now);
    s.since = *now;
    return s;
  }

  Status Finish(const Sample& before, const Sample&, uint64_t& serverStatements, uint64_t& serverConnections,
                bool& statementsKnown) override {
    // A backend of the collector's role that started during the run and is
    // still there; one started and gone again shows in the pool's count.
    auto started = admin_->Exec(
        fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}' AND backend_start >= '{}'::timestamptz",
                    kPgUser, before.since));
    ZELVORA_TRY(started);
    serverConnections = std::strtoull(started->c_str(), nullptr, 10);
    // The statistics views flush with a delay of up to seconds, too coarse to
    // count one pass's statements from the server side.
    serverStatements = 0;
    statementsKnown = false;
    return {};
  }

 private:
  Postgres() = default;

  std::unique_ptr<collectors::postgres::testserver::TestServer> server_;
  std::unique_ptr<collectors::postgres::Collector> collector_;
  std::unique_ptr<collectors::postgres::testserver::AdminSession> admin_;
};

// --- The benchmark ---------------------------------------------------------

void RunPasses(benchmark::State& state, Engine& e) {
  aggregate::Window window(aggregate::Instant::Now());
  auto before = e.Take();
  if (!before) {
    state.SkipWithError(before.error().message.c_str());
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    collectors::CollectInto(e.Collector(), window);
    benchmark::ClobberMemory();
  }
  auto wall = std::chrono::steady_clock::now() - start;
  auto after = e.Take();
  uint64_t serverStatements = 0;
  uint64_t serverConnections = 0;
  bool statementsKnown = false;
  Status finished = after ? e.Finish(*before, *after, serverStatements, serverConnections, statementsKnown)
                          : Status(tl::unexpected(after.error()));
  if (!finished) {
    state.SkipWithError(finished.error().message.c_str());
    return;
  }

  uint64_t statements = after->statements - before->statements;
  uint64_t opened = after->opened - before->opened;
  using benchmark::Counter;
  state.counters["round_trips"] = Counter(double(statements), Counter::kAvgIterations);
  if (statementsKnown) state.counters["server_stmts"] = Counter(double(serverStatements), Counter::kAvgIterations);
  state.counters["new_conns"] = Counter(double(opened), Counter::kAvgIterations);
  state.counters["server_new_conns"] = Counter(double(serverConnections), Counter::kAvgIterations);

  auto& t = e.totals;
  t.passes += state.iterations();
  t.statements += statements;
  t.opened += opened;
  t.serverStatements += serverStatements;
  t.serverConnections += serverConnections;
  t.serverStatementsKnown = statementsKnown;
  t.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(wall);
}

// The pass must already run on a pooled connection before anything is timed.
Status WarmUp(Engine& e) {
  aggregate::Window window(aggregate::Instant::Now());
  for (int i = 0; i < kWarmUpPasses; ++i) collectors::CollectInto(e.Collector(), window);
  if (e.tally->connects.load() == 0 || e.tally->statements.load() == 0)
    return Errf("{}: the collector reached no server during warm-up", e.Name());
  return {};
}

// One line per engine against the targets: at most three round trips and no
// new connection per pass.
bool Verdict(const Engine& e) {
  const auto& t = e.totals;
  if (t.passes == 0) {
    std::printf("%s: no pass was measured\n", std::string(e.Name()).c_str());
    return false;
  }
  double n = double(t.passes);
  double trips = double(t.statements) / n;
  double opened = double(t.opened) / n;
  double serverOpened = double(t.serverConnections) / n;
  bool within = trips <= kMaxRoundTrips && t.opened == 0 && t.serverConnections == 0;
  std::string server = t.serverStatementsKnown ? fmt::format(" (server counted {:.2f})", double(t.serverStatements) / n)
                                               : std::string(" (client count only)");
  std::printf(
      "%s: %.1f us per pass, %.2f round trips per pass%s, %.3f new connections per pass (server %.3f) over %llu "
      "passes: %s the targets of at most 3 round trips and no new connection per pass\n",
      std::string(e.Name()).c_str(), double(t.wall.count()) / n / 1000.0, trips, server.c_str(), opened, serverOpened,
      static_cast<unsigned long long>(t.passes), within ? "within" : "OVER");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<std::unique_ptr<Engine>> engines;
  auto mariadb = Mariadb::Start();
  if (!mariadb) {
    std::fprintf(stderr, "engines bench: cannot start MariaDB: %s\n", mariadb.error().message.c_str());
    return 1;
  }
  engines.push_back(std::move(*mariadb));
  auto postgres = Postgres::Start();
  if (!postgres) {
    std::fprintf(stderr, "engines bench: cannot start PostgreSQL: %s\n", postgres.error().message.c_str());
    return 1;
  }
  engines.push_back(std::move(*postgres));

  for (auto& e : engines) {
    if (auto ok = WarmUp(*e); !ok) {
      std::fprintf(stderr, "engines bench: %s\n", ok.error().message.c_str());
      return 1;
    }
    Engine* engine = e.get();
    benchmark::RegisterBenchmark(fmt::format("BM_CollectPass/{}", e->Name()).c_str(),
                                 [engine](benchmark::State& state) { RunPasses(state, *engine); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n");
  bool measured = true;
  for (auto& e : engines) measured = Verdict(*e) && measured;
  for (auto& e : engines) e->Collector().Close();
  return measured ? 0 : 1;
}
