/*
 * Turns a window's sums and counts into averages, with 0 where nothing was sampled.
 */
#include "internal/aggregate/window.h"

namespace zelvora::aggregate {
namespace {

double Average(double sum, uint64_t count) { return count == 0 ? 0 : sum / static_cast<double>(count); }

}  // namespace

Snapshot Window::Snapshot() const {
  aggregate::Snapshot s;
  s.cpuAvg = Average(cpuSum_, cpuCount_);
  s.memAvg = Average(memSum_, memCount_);
  s.diskAvg = Average(diskSum_, diskCount_);
  s.timestamp = std::chrono::system_clock::now();
  s.uptime = uptime_;
  s.load = load_;
  // Fills all five database fields or none; a driver code or thread count without a connection
  // share or size stays out.
  if (hasDB_) {
    s.dbDriver = dbDriver_;
    s.dbConnPct = Average(dbConnPctSum_, dbConnPctCount_);
    s.dbThreadsRunning = Average(dbThreadsSum_, dbThreadsCount_);
    s.dbSlowQueries = dbSlowQueriesDelta_;
    s.dbSizeBytes = dbSizeBytes_;
  }
  return s;
}

}  // namespace zelvora::aggregate
