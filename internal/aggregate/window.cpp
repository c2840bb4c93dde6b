#include "internal/aggregate/window.h"

namespace zelvora::aggregate {
namespace {

double Average(double sum, uint64_t count) { return count == 0 ? 0 : sum / static_cast<double>(count); }

}  // namespace

Snapshot Window::Snapshot() const {
  aggregate::Snapshot s;
  s.CPUAvg = Average(cpuSum_, cpuCount_);
  s.MemAvg = Average(memSum_, memCount_);
  s.DiskAvg = Average(diskSum_, diskCount_);
  s.Timestamp = std::chrono::system_clock::now();
  s.Uptime = uptime_;
  s.Load = load_;
  if (hasDB_) {
    s.DBDriver = dbDriver_;
    s.DBConnPct = Average(dbConnPctSum_, dbConnPctCount_);
    s.DBThreadsRunning = Average(dbThreadsSum_, dbThreadsCount_);
    s.DBSlowQueries = dbSlowQueriesDelta_;
    s.DBSizeBytes = dbSizeBytes_;
  }
  return s;
}

}  // namespace zelvora::aggregate
