// The uptime collector: the host's uptime in whole seconds, from the first
// number of /proc/uptime. Stateless; run-loop thread only.
#pragma once

#include <string>
#include <string_view>

#include "internal/collectors/collector.h"

namespace zelvora::collectors::uptime {

class Collector final : public collectors::Collector {
 public:
  explicit Collector(std::string path = "/proc/uptime") : path_(std::move(path)) {}

  void Collect(aggregate::Window& window) override;
  [[nodiscard]] std::string_view Name() const override { return "uptime"; }

 private:
  std::string path_;
};

}  // namespace zelvora::collectors::uptime
