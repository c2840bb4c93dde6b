/*
 * Turns a snapshot into the JSON text of one delivery. EncodePayload copies the snapshot and the
 * two labels into a SnapshotPayload, and Encode writes that field by field in a fixed order. The
 * timestamp is formatted first, and the first failure ends the encoding, so a caller gets a
 * complete body or an error.
 */
#include "internal/sender/payload.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/platform/json/writer.h"
#include "internal/sender/sender.h"

namespace zelvora::sender {
namespace {

// Writes "key":v for each float, stopping at the first that cannot be encoded.
Status FloatField(json::Writer& w, std::string_view key, double v) {
  // The key is already written when Float fails, so the caller must give up the whole body.
  w.Key(key);
  auto ok = w.Float(v);
  if (!ok) return Errf("encode {}: {}", key, ok.error().message);
  return {};
}

}  // namespace

SnapshotPayload NewPayload(const aggregate::Snapshot& snapshot, std::string_view hostID, std::string_view env) {
  SnapshotPayload p;
  p.timestamp = snapshot.timestamp;
  p.cpuAvg = snapshot.cpuAvg;
  p.memAvg = snapshot.memAvg;
  p.diskAvg = snapshot.diskAvg;
  p.uptime = snapshot.uptime;
  p.load = snapshot.load;
  p.hostID = hostID;
  p.environment = env;
  p.dbDriver = snapshot.dbDriver;
  p.dbConnPct = snapshot.dbConnPct;
  p.dbThreadsRunning = snapshot.dbThreadsRunning;
  p.dbSlowQueries = snapshot.dbSlowQueries;
  p.dbSizeBytes = snapshot.dbSizeBytes;
  return p;
}

Result<std::string> FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor rounds down before 1970 too: -0.75 s gives -1 s and a fraction of 250'000'000, where a
  // plain cast would give 0 s and a negative fraction.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();  // 0 .. 999'999'999, also before 1970
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) return Errf("encode timestamp: cannot convert {} to local time", tt);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padding keeps the leading zeros: 7 ms is 7000000, then "007000000", trimmed to "007". A zero
    // fraction must not get here, as it would leave a bare dot.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is removed before dividing, so -12600 s gives 210 minutes and "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

Result<std::string> Encode(const SnapshotPayload& p) {
  auto timestamp = FormatTimestamp(p.timestamp);
  ZELVORA_TRY(timestamp);

  json::Writer w;
  w.BeginObject();
  w.Key("timestamp");
  w.String(*timestamp);
  ZELVORA_TRY(FloatField(w, "cpu_avg", p.cpuAvg));
  ZELVORA_TRY(FloatField(w, "mem_avg", p.memAvg));
  ZELVORA_TRY(FloatField(w, "disk_avg", p.diskAvg));
  w.Key("uptime");
  w.Uint(p.uptime);
  ZELVORA_TRY(FloatField(w, "load", p.load));
  if (!p.hostID.empty()) {
    w.Key("host_id");
    w.String(p.hostID);
  }
  if (!p.environment.empty()) {
    w.Key("environment");
    w.String(p.environment);
  }
  // The window sets all five or none; a partly filled payload still writes
  // only what it has rather than inventing values.
  if (p.dbDriver) {
    w.Key("db_driver");
    w.Uint(*p.dbDriver);
  }
  // Presence decides, not the value: a stored 0 is still written.
  if (p.dbConnPct) {
    ZELVORA_TRY(FloatField(w, "db_conn_pct", *p.dbConnPct));
  }
  if (p.dbThreadsRunning) {
    ZELVORA_TRY(FloatField(w, "db_threads_running", *p.dbThreadsRunning));
  }
  if (p.dbSlowQueries) {
    w.Key("db_slow_queries");
    w.Uint(*p.dbSlowQueries);
  }
  if (p.dbSizeBytes) {
    w.Key("db_size_bytes");
    w.Uint(*p.dbSizeBytes);
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> EncodePayload(const aggregate::Snapshot& snapshot, std::string_view hostID, std::string_view env) {
  return Encode(NewPayload(snapshot, hostID, env));
}

}  // namespace zelvora::sender
