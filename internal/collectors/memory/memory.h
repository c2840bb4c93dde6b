// The memory collector: the share of memory the kernel does not count as
// available, from /proc/meminfo. Stateless; run-loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::memory {

// Both in the file's unit (kB); a figure whose line is absent or unreadable
// stays 0.
struct Usage {
  uint64_t total = 0;
  uint64_t available = 0;
};

// Reads MemTotal and MemAvailable from the file at path; when a key appears
// more than once, the last readable line wins.
[[nodiscard]] Result<Usage> Read(const std::string& path);

// Percentage of total not available; 0 when total is 0.
[[nodiscard]] double UsedPercent(uint64_t total, uint64_t available);

class Collector final : public collectors::Collector {
 public:
  explicit Collector(std::string path = "/proc/meminfo") : path_(std::move(path)) {}

  void Collect(aggregate::Window& window) override;
  [[nodiscard]] std::string_view Name() const override { return "memory"; }

 private:
  std::string path_;
};

}  // namespace zelvora::collectors::memory
