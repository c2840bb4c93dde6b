#include "internal/agent/agent.h"

#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>

#include "internal/collectors/cpu/cpu.h"
#include "internal/collectors/disk/disk.h"
#include "internal/collectors/loadavg/loadavg.h"
#include "internal/collectors/memory/memory.h"
#include "internal/collectors/uptime/uptime.h"
#include "internal/agent/status_outlet.h"
#include "internal/dbmanager/manager.h"
#include "internal/platform/cancel/ticker.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/quote.h"
#include "internal/status/status.h"
#include "internal/version/version.h"

namespace zelvora::agent {

std::vector<std::unique_ptr<collectors::Collector>> HostCollectors() {
  std::vector<std::unique_ptr<collectors::Collector>> list;
  list.push_back(std::make_unique<collectors::uptime::Collector>());
  list.push_back(collectors::cpu::New());
  list.push_back(std::make_unique<collectors::memory::Collector>());
  list.push_back(std::make_unique<collectors::disk::Collector>());
  list.push_back(std::make_unique<collectors::loadavg::Collector>());
  return list;
}

Result<long> EmitSnapshot(const cancel::Token& token, sender::Sender& sender, const aggregate::Window& window) {
  return sender.Send(token, window.Snapshot());
}

namespace {

std::chrono::microseconds Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

void Notify(const notify::Notifier* notifier, std::string_view state) {
  if (notifier != nullptr) notifier->Send(state);
}

}  // namespace

void Run(const cancel::Token& token, const config::Config& config, Options options) {
  log::Print("zelvora agent starting");
  log::Printf("db config: {}", text::QuoteIfUnsafe(config.dbConfigPath));

  status::Tracker::Options tracking;
  tracking.version = std::string(version::Version());
  tracking.pid = static_cast<long>(::getpid());
  tracking.started = std::chrono::system_clock::now();
  tracking.listPath = config.dbConfigPath;
  if (config.logChanges) tracking.changeLog = [](std::string_view line) { log::Print(line); };
  status::Tracker tracker(std::move(tracking));
  StatusOutlet outlet(config.statusFile, options.notifier);

  auto newWindow = [&] { return aggregate::Window(aggregate::Instant::Now(), options.window); };
  aggregate::Window window = newWindow();

  auto hosts = options.hostCollectors.empty() ? HostCollectors() : std::move(options.hostCollectors);

  dbmanager::Manager manager(config.dbConfigPath);
  // The watcher reloads on its own thread; it ends when `token` does, after
  // closing every database collector. It is joined before Run returns so no
  // thread outlives the manager.
  // Without a thread for it (a pids limit reached), the agent goes on with
  // its host figures and says why no database is watched.
  std::thread watcher;
  try {
    watcher = std::thread([&manager, token, period = options.reload] { manager.Watch(token, period); });
  } catch (const std::system_error& e) {
    log::Printf("dbmanager: no thread to watch the monitor list: {}", text::LowerReason(e.code().value()));
  }
  // Ends before the manager does (declared after it), so a late request never
  // reaches a manager that is gone.
  std::optional<ReloadTrigger::Connection> reloads;
  if (options.reloads != nullptr) reloads.emplace(options.reloads->Connect([&manager] { manager.ReloadSoon(); }));
  std::unique_ptr<sender::Sender> out = std::move(options.sender);
  if (!out) out = sender::NewHTTPSender(config.endpoint, config.agentID, config.apiToken, config.hostID, config.env);

  auto deliver = [&](const cancel::Token& t) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = EmitSnapshot(t, *out, window);
    if (options.observe) options.observe("delivery", std::chrono::steady_clock::now() - start);
    tracker.DeliveryEnded(std::chrono::system_clock::now(), answer,
                          answer ? std::string_view() : std::string_view(answer.error().message));
  };

  outlet.Publish(tracker);
  Notify(options.notifier, "READY=1");
  cancel::Ticker ticker(options.tick);
  while (ticker.Next(token)) {
    for (auto& c : hosts) c->Collect(window);
    auto passes = manager.Collect(token, window, options.observe);
    // Taken after the passes: a reload that swapped the set during them
    // carries a newer number, so these outcomes are not put on its monitors.
    if (auto reload = manager.TakeListReport()) tracker.ListReloaded(*reload);
    if (!passes.outcomes.empty()) {
      const auto now = std::chrono::system_clock::now();
      for (const auto& o : passes.outcomes) tracker.PassEnded(passes.generation, o.position, o.status, Micros(o.took), now);
    }
    if (window.Ready()) {
      deliver(token);
      window = newWindow();  // this tick's samples went out with the window just sent
    }
    outlet.Publish(tracker);
    Notify(options.notifier, "WATCHDOG=1");
  }

  log::Print("zelvora agent shutting down");
  Notify(options.notifier, "STOPPING=1");
  // A fresh root: the final delivery must not be cut short by the cancelled token.
  deliver(cancel::Token::WithTimeout(cancel::Token::Root(), options.finalDelivery));
  tracker.Stopping();
  outlet.Publish(tracker);
  if (watcher.joinable()) watcher.join();
}

}  // namespace zelvora::agent
