// The JSON body of one delivery, field by field, and its encoding. The
// collection server parses these bytes, so key order, number text and the
// timestamp form are fixed (see EncodePayload in sender.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/aggregate/window.h"
#include "internal/platform/result/result.h"

namespace zelvora::sender {

struct SnapshotPayload {
  std::chrono::system_clock::time_point timestamp;
  double cpuAvg = 0;
  double memAvg = 0;
  double diskAvg = 0;
  uint64_t uptime = 0;
  double load = 0;
  std::string hostID;       // left out when empty
  std::string environment;  // left out when empty
  // Written together when the snapshot carries database fields, else left out.
  std::optional<uint8_t> dbDriver;
  std::optional<double> dbConnPct;
  std::optional<double> dbThreadsRunning;
  std::optional<uint64_t> dbSlowQueries;
  std::optional<uint64_t> dbSizeBytes;
};

SnapshotPayload NewPayload(const aggregate::Snapshot& snapshot, std::string_view hostID, std::string_view env);

// Compact JSON in field order. Fails on a non-finite number.
[[nodiscard]] Result<std::string> Encode(const SnapshotPayload& payload);

// `t` in the process's local zone, e.g. "2024-05-01T13:07:42.5+02:00": up to
// nine fraction digits without trailing zeros (none when whole), "Z" for a
// zero offset. Reads the zone as last set by tzset().
[[nodiscard]] Result<std::string> FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace zelvora::sender
