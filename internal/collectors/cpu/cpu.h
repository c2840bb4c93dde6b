// The CPU collector: the busy share of all CPUs between two readings of the
// aggregate "cpu" line of /proc/stat. It keeps the previous reading for the
// whole run, so the first successful tick only primes it. Run-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::cpu {

// Cumulative jiffy counters of the aggregate line.
struct Sample {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// Reads the first line of the file at path, which must be the aggregate "cpu"
// line: Total is the sum of all its numbers, Idle the fourth (waiting for I/O
// does not count as idle).
[[nodiscard]] Result<Sample> ReadSample(const std::string& path);

// Busy percentage between two samples; 0 when the counters did not advance or
// went backwards.
[[nodiscard]] double UsagePercent(Sample prev, Sample cur);

class Collector final : public collectors::Collector {
 public:
  explicit Collector(std::string path) : path_(std::move(path)) {}

  void Collect(aggregate::Window& window) override;
  [[nodiscard]] std::string_view Name() const override { return "cpu"; }

 private:
  std::string path_;
  Sample prev_;
  bool hasPrev_ = false;
};

[[nodiscard]] std::unique_ptr<Collector> New(std::string path = "/proc/stat");

}  // namespace zelvora::collectors::cpu
