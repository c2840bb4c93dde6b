// The run loop: samples the host (and, through the manager, the monitored
// databases) on every tick, delivers a snapshot once a window is full, and
// delivers the partial window once more at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/reload_trigger.h"
#include "internal/collectors/collector.h"
#include "internal/config/config.h"
#include "internal/platform/cancel/bounds.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/notify/notify.h"
#include "internal/sender/sender.h"

namespace zelvora::agent {

// Periods and seams. The executable always runs with the defaults; tests
// shorten the periods and plug in their own sender and host collectors.
struct Options {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
  std::chrono::steady_clock::duration reload = std::chrono::seconds(30);
  std::chrono::steady_clock::duration finalDelivery = bounds::kFinalDeliveryLimit;
  std::unique_ptr<sender::Sender> sender;  // null: deliver over HTTP to the endpoint
  std::vector<std::unique_ptr<collectors::Collector>> hostCollectors;  // empty: the five real ones
  // Told how long each database pass ("mysql", ...) and each delivery
  // ("delivery") took; the soak build logs these to check the bounds.
  std::function<void(std::string_view step, std::chrono::steady_clock::duration took)> observe;
  // Requests on it make the manager re-read the monitor list at once (the
  // executable's SIGHUP). Null: only the periodic reloads. It must outlive Run.
  ReloadTrigger* reloads = nullptr;
  // Told READY=1 once set up, WATCHDOG=1 on every tick, STATUS= whenever
  // the summary changes and STOPPING=1 at shutdown. Null: nobody is told. It
  // must outlive Run.
  const notify::Notifier* notifier = nullptr;
};

// The five host collectors the run loop samples on every tick, in the order it
// calls them (uptime, cpu, memory, disk, load).
std::vector<std::unique_ptr<collectors::Collector>> HostCollectors();

// Returns only after `token` was cancelled and the final delivery ended.
void Run(const cancel::Token& token, const config::Config& config, Options options = {});

// Delivers the window's snapshot once (no retry, no log line): the server's
// HTTP status, or why none came.
[[nodiscard]] Result<long> EmitSnapshot(const cancel::Token& token, sender::Sender& sender,
                                        const aggregate::Window& window);

}  // namespace zelvora::agent
