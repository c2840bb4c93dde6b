// Documents the status tests build on: a healthy agent with five monitors,
// at a fixed time, which each case changes a little.
#pragma once

#include <chrono>

#include "internal/status/status.h"

namespace zelvora::status::fixtures {

using namespace std::chrono_literals;

// 2027-01-02T13:07:42Z
inline const WallTime kAt = WallTime(std::chrono::sys_days(std::chrono::year{2027} / 1 / 2)) + 13h + 7min + 42s;

inline Monitor HealthyMonitor(size_t position, std::string driver) {
  Monitor m;
  m.position = position;
  m.driver = std::move(driver);
  m.url = m.driver + "://user:xxxxx@127.0.0.1/db";
  m.state = Monitor::State::kOK;
  m.lastPass = kAt - 2s;
  m.lastPassTook = 12345us;
  return m;
}

inline Document Healthy() {
  Document d;
  d.version = "0.1.0";
  d.pid = 321;
  d.started = kAt - 1h;
  d.written = kAt;
  d.delivery.lastAttempt = kAt;
  d.delivery.httpStatus = 204;
  d.delivery.lastAccepted = kAt;
  d.list.path = "/etc/zelvora/databases.json";
  d.list.lastReload = kAt - 1h;
  d.list.outcome = MonitorList::Outcome::kLoaded;
  d.list.entries = 5;
  d.list.built = 5;
  const char* drivers[] = {"mysql", "postgres", "redis", "mongodb", "sqlite"};
  for (size_t i = 0; i < 5; i++) d.monitors.push_back(HealthyMonitor(i + 1, drivers[i]));
  return d;
}

inline void MakeFailing(Monitor& m, std::string why, uint64_t failures = 1) {
  m.state = Monitor::State::kFailing;
  m.error = std::move(why);
  m.consecutiveFailures = failures;
  m.failingSince = kAt - std::chrono::minutes(failures);
}

}  // namespace zelvora::status::fixtures
