// The disk collector: the used share of the file system mounted at a path
// ("/" in the agent), from statvfs. Blocks reserved for the superuser count as
// used. Stateless; run-loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::disk {

struct Usage {
  uint64_t total = 0;  // bytes
  uint64_t used = 0;   // bytes, including reserved blocks
};

// Fails with "statfs <mount>: <reason>".
[[nodiscard]] Result<Usage> Read(const std::string& mount);

// used / total as a percentage; 0 when total is 0.
[[nodiscard]] double UsedPercent(uint64_t total, uint64_t used);

class Collector final : public collectors::Collector {
 public:
  explicit Collector(std::string mount = "/") : mount_(std::move(mount)) {}

  void Collect(aggregate::Window& window) override;
  [[nodiscard]] std::string_view Name() const override { return "disk"; }

 private:
  std::string mount_;
};

}  // namespace zelvora::collectors::disk
