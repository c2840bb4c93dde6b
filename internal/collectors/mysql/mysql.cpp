#include "internal/collectors/mysql/mysql.h"

#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/dsn.h"
#include "internal/collectors/mysql/form_hint.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::mysql {

Result<std::unique_ptr<Collector>> New(const std::string& url) {
  auto cfg = ParseDSN(url);
  if (!cfg) {
    Error e = std::move(cfg.error());
    e.hint = FormHint(url);
    return tl::unexpected(std::move(e));
  }
  auto pool = std::make_unique<sqlpool::Pool>(NewConnector(std::move(*cfg)));
  return std::make_unique<Collector>(std::move(pool));
}

void Collector::Close() {
  if (!db_) return;
  db_->Close();
  // Dropping the pool also ends the client's watchdog thread.
  db_.reset();
}

Status Collector::Collect(const cancel::Token& pass, aggregate::DBReadings& out) {
  if (!db_) return Err("mysql: collector is closed");
  // One deadline for the whole pass, connecting and logging in included: the
  // caller's token carries it.
  auto rows = db_->Query(pass, kStatusStatement);
  if (!rows) return Err(rows.error().message);  // unreachable, refused, too slow: this pass adds nothing
  uint64_t connected = 0;
  uint64_t running = 0;
  uint64_t slow = 0;
  while (rows->Next()) {
    if (!rows->Scan(cols_)) continue;
    auto value = text::ParseUint64(cols_[1]);
    if (!value) continue;
    if (cols_[0] == "Threads_connected") {
      connected = *value;
    } else if (cols_[0] == "Threads_running") {
      running = *value;
    } else if (cols_[0] == "Slow_queries") {
      slow = *value;
    }
  }
  // A result cut short says nothing reliable about any of the three.
  if (auto st = rows->Err(); !st) return st;
  // Hands the connection back before the next statement, so one serves the pass.
  rows->Close();

  uint64_t limit = 1;
  if (auto got = db_->QueryUint64(pass, kLimitStatement); got && *got != 0) limit = *got;
  out.connPct = static_cast<double>(connected) / static_cast<double>(limit) * 100;
  out.threadsRunning = static_cast<double>(running);
  // A counter that went back (a server restart) adds nothing and becomes the baseline.
  if (hasPrev_) out.slowQueriesDelta = slow >= prevSlowQueries_ ? slow - prevSlowQueries_ : 0;
  prevSlowQueries_ = slow;
  hasPrev_ = true;

  auto size = db_->QueryUint64(pass, kSizeStatement);
  if (!size) return Err(size.error().message);
  out.sizeBytes = *size;
  return {};
}

}  // namespace zelvora::collectors::mysql
