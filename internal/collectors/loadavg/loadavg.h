// The load collector: the one-minute load average, the first number of
// /proc/loadavg. Stateless; run-loop thread only.
#pragma once

#include <string>
#include <string_view>

#include "internal/collectors/collector.h"

namespace zelvora::collectors::loadavg {

class Collector final : public collectors::Collector {
 public:
  explicit Collector(std::string path = "/proc/loadavg") : path_(std::move(path)) {}

  void Collect(aggregate::Window& window) override;
  [[nodiscard]] std::string_view Name() const override { return "loadavg"; }

 private:
  std::string path_;
};

}  // namespace zelvora::collectors::loadavg
