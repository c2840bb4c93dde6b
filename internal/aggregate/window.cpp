/*
 * Copies the window's means and last-set values into a snapshot, computing each mean only when
 * asked.
 */
#include "internal/aggregate/window.h"

namespace zelvora::aggregate {
Snapshot Window::Snapshot() const {
  aggregate::Snapshot s;
  s.cpuAvg = cpu_.Value();
  s.memAvg = memory_.Value();
  s.diskAvg = disk_.Value();
  s.timestamp = std::chrono::system_clock::now();
  s.uptime = uptime_;
  s.load = load_;
  if (hasDB_) {
    s.dbDriver = dbDriver_;
    // Is 0 when only the size set the flag and no share was added.
    s.dbConnPct = dbConnPct_.Value();
    s.dbThreadsRunning = dbThreads_.Value();
    s.dbSlowQueries = dbSlowQueriesDelta_;
    s.dbSizeBytes = dbSizeBytes_;
  }
  return s;
}

}  // namespace zelvora::aggregate
