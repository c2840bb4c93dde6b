// Samples one MySQL or MariaDB server per tick: connection use against the
// server's limit, running threads, slow queries counted since the previous
// pass, and the data and index size of the non-system schemas. One pooled
// connection is reused from pass to pass; every pass ends within 3 seconds,
// connecting and logging in included. The collector never logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"
#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::collectors::mysql {

inline constexpr std::string_view kStatusStatement =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected','Threads_running','Slow_queries')";
inline constexpr std::string_view kLimitStatement = "SELECT @@max_connections";
inline constexpr std::string_view kSizeStatement =
    "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
    "WHERE table_schema NOT IN ('information_schema','performance_schema','mysql','sys')";

class Collector : public DBCollector {
 public:
  // Takes the pool it queries; New builds one for a connection string.
  explicit Collector(std::unique_ptr<sqlpool::Pool> db) : db_(std::move(db)) {}
  // Closes the pool: the idle connection is closed, no new one is made.
  void Close() override;
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override;
  [[nodiscard]] std::string_view Name() const override { return "mysql"; }

 private:
  std::unique_ptr<sqlpool::Pool> db_;
  uint64_t prevSlowQueries_ = 0;  // "Slow_queries" at the last successful status read
  bool hasPrev_ = false;
  std::string cols_[2];  // name and value of the status row being read, reused across passes
};

// Parses and checks `url` (see dsn.h) and makes the pool without connecting:
// an unreachable server or a wrong password shows up only as missing
// readings. A malformed string fails with the parser's text.
[[nodiscard]] Result<std::unique_ptr<Collector>> New(const std::string& url);

}  // namespace zelvora::collectors::mysql
