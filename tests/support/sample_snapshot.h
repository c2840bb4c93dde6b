// Snapshots for the tests and benchmarks of what is made from one (the
// payload, a delivery). The figures are the encoder's awkward cases: a third
// whose shortest text has 17 digits, a tenth, a whole number written as a
// float, so a check of the bytes is a check of their number text as well.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/aggregate/window.h"

namespace zelvora::testsupport {

// Every host figure set, stamped `at`; no database fields.
inline aggregate::Snapshot SampleSnapshot(std::chrono::system_clock::time_point at) {
  aggregate::Snapshot s;
  s.timestamp = at;
  s.cpuAvg = 25;
  s.memAvg = 33.333333333333336;
  s.diskAvg = 0.1;
  s.uptime = 123456;
  s.load = 1.5;
  return s;
}

// The five database fields a window sets together, given all at once
// (brace-initialised: a field left out is zero).
struct DBFields {
  uint8_t driver;
  double connPct;
  double threadsRunning;
  uint64_t slowQueries;
  uint64_t sizeBytes;
};

// `s` carrying `db`.
inline aggregate::Snapshot WithDBFields(aggregate::Snapshot s, const DBFields& db) {
  s.dbDriver = db.driver;
  s.dbConnPct = db.connPct;
  s.dbThreadsRunning = db.threadsRunning;
  s.dbSlowQueries = db.slowQueries;
  s.dbSizeBytes = db.sizeBytes;
  return s;
}

}  // namespace zelvora::testsupport
