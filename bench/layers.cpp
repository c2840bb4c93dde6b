// The idle agent's run loop taken apart, for bench/footprint --layers: each
// process runs the loop up to one layer and no further, beside the agent and
// the floor in the same window, so the CPU each layer adds reads as the
// difference between two neighbours.
//
//   zelvora_layers wait                 the tick wait alone (the run loop's Ticker on a token)
//   zelvora_layers hosts                + the five host collectors into a window
//   zelvora_layers deliver URL TOKEN    + the window's snapshot PUT to URL once a minute
//
// The agent adds to the last one its database pass (empty when idle), the
// monitor list watcher's thread and the signal thread.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/collectors/cpu/cpu.h"
#include "internal/collectors/disk/disk.h"
#include "internal/collectors/loadavg/loadavg.h"
#include "internal/collectors/memory/memory.h"
#include "internal/collectors/uptime/uptime.h"
#include "internal/platform/cancel/ticker.h"
#include "internal/sender/sender.h"

using namespace zelvora;

int main(int argc, char** argv) {
  std::string_view layer = argc > 1 ? argv[1] : "";
  bool deliver = layer == "deliver" && argc == 4;
  if (layer != "wait" && layer != "hosts" && !deliver) {
    std::fputs("usage: zelvora_layers wait | hosts | deliver URL TOKEN\n", stderr);
    return 2;
  }
  std::vector<std::unique_ptr<collectors::Collector>> hosts;
  if (layer != "wait") {
    hosts.push_back(std::make_unique<collectors::uptime::Collector>());
    hosts.push_back(collectors::cpu::New());
    hosts.push_back(std::make_unique<collectors::memory::Collector>());
    hosts.push_back(std::make_unique<collectors::disk::Collector>());
    hosts.push_back(std::make_unique<collectors::loadavg::Collector>());
  }
  std::unique_ptr<sender::Sender> out;
  if (deliver) out = sender::NewHTTPSender(argv[2], "layers", argv[3], "", "");

  auto token = cancel::Token::Root();
  auto window = aggregate::Window(aggregate::Instant::Now(), std::chrono::seconds(60));
  cancel::Ticker ticker(std::chrono::seconds(5));
  while (ticker.Next(token)) {
    for (auto& c : hosts) c->Collect(window);
    if (!window.Ready()) continue;
    if (out) (void)out->Send(token, window.Snapshot());
    window = aggregate::Window(aggregate::Instant::Now(), std::chrono::seconds(60));
  }
}
