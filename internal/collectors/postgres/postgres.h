// Samples one PostgreSQL server per tick: the monitored database's share of
// the server's connection limit, the server processes executing a statement,
// and the database's size. One pooled connection is reused from pass to pass;
// every pass ends within about 3 seconds, connecting included. The collector
// never logs: a figure that cannot be read is left out of the window.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/collectors/module.h"
#include "internal/collectors/postgres/conn.h"
#include "internal/collectors/postgres/settings.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/result/result.h"
#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::collectors::postgres {

// How long a cancel request still under way at Close may have run in all
// (bounds.h).
using bounds::kCancelGrace;
inline constexpr std::string_view kConnStatement =
    "SELECT d.numbackends, s.setting::int\n"
    "\t\t FROM pg_stat_database d, pg_settings s\n"
    "\t\t WHERE d.datname = current_database() AND s.name = 'max_connections'";
inline constexpr std::string_view kActiveStatement = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active'";
inline constexpr std::string_view kSizeStatement = "SELECT pg_database_size(current_database())";

// Makes `taken` (libpq's variables as they stood at start-up, taken and
// removed by the caller before any thread started) the snapshot every
// collector made afterwards resolves against; HOME and USER, which stay in
// the environment, are read now.
void AdoptEnvironment(const TakenEnvironment& taken);

class Collector : public DBCollector {
 public:
  // Takes the pool it queries and the helper its connections send cancel
  // requests through; New builds both for a connection string.
  Collector(std::unique_ptr<sqlpool::Pool> db, std::shared_ptr<CancelHelper> canceller)
      : db_(std::move(db)), canceller_(std::move(canceller)) {}
  // Closes the pool and lets a cancel request still under way run until
  // kCancelGrace after it started before ending it.
  void Close() override;
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override;
  [[nodiscard]] std::string_view Name() const override { return "postgres"; }

 private:
  std::unique_ptr<sqlpool::Pool> db_;
  std::shared_ptr<CancelHelper> canceller_;
  std::string cols_[2];  // text of the row being read, reused across passes
};

// Builds the collector without contacting the server: the string is
// resolved, against the start-up snapshot of the environment, each time a
// connection is opened, so a malformed one shows up only as missing readings.
// With libpq linked in, fails only for a TLS file the string names that is
// not a small regular file (see CheckNamedFiles), with "<setting>: <reason>".
[[nodiscard]] Result<std::unique_ptr<Collector>> New(const std::string& url);
// The same with an explicit environment snapshot instead of the start-up one.
[[nodiscard]] Result<std::unique_ptr<Collector>> New(const std::string& url, Environment env);

}  // namespace zelvora::collectors::postgres
