#include "internal/collectors/postgres/postgres.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/collectors/postgres/plan.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::postgres {
namespace {

// The start-up snapshot, shared by every collector made afterwards. It is
// written before threads start and only read after, but the lock keeps a
// late first use (a program that never took the snapshot) race-free.
struct SharedEnvironment {
  std::mutex mu;
  std::shared_ptr<const Environment> env;  // guarded by mu
};

SharedEnvironment& Shared() {
  static SharedEnvironment s;
  return s;
}

std::shared_ptr<const Environment> StartupEnvironment() {
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  // Without a snapshot taken at start-up, read the variables now (they are
  // left in place: removing them is only safe before threads start).
  if (!s.env) s.env = std::make_shared<const Environment>(Environment::FromProcess());
  return s.env;
}

// A column as the server's base-10 text of a signed 64-bit integer, which
// writes a minus sign but never a plus.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.starts_with('+')) return std::nullopt;
  auto v = text::ParseInt64(s);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

void AdoptEnvironment(const TakenEnvironment& taken) {
  Environment env;
  env.vars = taken;
  for (const char* name : {"HOME", "USER"}) {
    if (const char* v = std::getenv(name)) env.vars[name] = v;
  }
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  s.env = std::make_shared<const Environment>(std::move(env));
}

Result<std::unique_ptr<Collector>> New(const std::string& url) { return New(url, *StartupEnvironment()); }

Result<std::unique_ptr<Collector>> New(const std::string& url, Environment env) {
  if (PQlibVersion() <= 0) return Err("the PostgreSQL client library is not available");
  // Refused here, before libpq ever sees it, so the entry is reported at its
  // build instead of failing every pass.
  ZELVORA_TRY(CheckConnectionFiles(url, env, Account::Current()));
  auto canceller = std::make_shared<CancelHelper>();
  auto pool = std::make_unique<sqlpool::Pool>(
      NewConnector(url, std::make_shared<const Environment>(std::move(env)), canceller));
  return std::make_unique<Collector>(std::move(pool), std::move(canceller));
}

void Collector::Close() {
  db_->Close();
  canceller_->Close(kCancelGrace);
}

Status Collector::Collect(const cancel::Token& pass, aggregate::DBReadings& out) {
  // One deadline for the whole pass, the caller's; a query that fails leaves
  // its figure out and the next one still runs (at once failing once the
  // time is up). The first failure is the one reported.
  canceller_->Reap();
  Status first;
  auto note = [&](const Status& st) {
    if (!st && first) first = st;
    return st.has_value();
  };

  if (note(db_->QueryRow(pass, kConnStatement, cols_))) {
    auto conns = ParseInt64(cols_[0]);
    auto limit = ParseInt64(cols_[1]);
    if (conns && limit && *limit > 0) out.connPct = static_cast<double>(*conns) / static_cast<double>(*limit) * 100;
  }
  if (note(db_->QueryRow(pass, kActiveStatement, std::span(cols_, 1)))) {
    if (auto n = ParseInt64(cols_[0])) out.threadsRunning = static_cast<double>(*n);
  }
  if (note(db_->QueryRow(pass, kSizeStatement, std::span(cols_, 1)))) {
    if (auto size = ParseInt64(cols_[0])) out.sizeBytes = static_cast<uint64_t>(*size);
  }
  return first;
}

}  // namespace zelvora::collectors::postgres
