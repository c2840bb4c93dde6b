#include "internal/aggregate/window.h"

namespace zelvora::aggregate {
namespace {

double average(double sum, uint64_t count) { return count == 0 ? 0 : sum / static_cast<double>(count); }

}  // namespace

Snapshot Window::Snapshot() const {
  aggregate::Snapshot s;
  s.CPUAvg = average(cpuSum_, cpuCount_);
  s.MemAvg = average(memSum_, memCount_);
  s.DiskAvg = average(diskSum_, diskCount_);
  s.Timestamp = std::chrono::system_clock::now();
  s.Uptime = uptime_;
  s.Load = load_;
  if (hasDB_) {
    s.DBDriver = dbDriver_;
    s.DBConnPct = average(dbConnPctSum_, dbConnPctCount_);
    s.DBThreadsRunning = average(dbThreadsSum_, dbThreadsCount_);
    s.DBSlowQueries = dbSlowQueriesDelta_;
    s.DBSizeBytes = dbSizeBytes_;
  }
  return s;
}

}  // namespace zelvora::aggregate
