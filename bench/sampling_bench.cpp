// The cost of one sampling pass of the host collectors against the bare
// system calls it cannot avoid (open, read, close of four /proc files and one
// statvfs). The collectors should add little beyond those calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "internal/aggregate/window.h"
#include "internal/collectors/collector.h"
#include "internal/collectors/cpu/cpu.h"
#include "internal/collectors/disk/disk.h"
#include "internal/collectors/loadavg/loadavg.h"
#include "internal/collectors/memory/memory.h"
#include "internal/collectors/uptime/uptime.h"

namespace {

using namespace zelvora;

void BM_SamplingPass(benchmark::State& state) {
  std::vector<std::unique_ptr<collectors::Collector>> all;
  all.push_back(std::make_unique<collectors::uptime::Collector>());
  all.push_back(collectors::cpu::New());
  all.push_back(std::make_unique<collectors::memory::Collector>());
  all.push_back(std::make_unique<collectors::disk::Collector>());
  all.push_back(std::make_unique<collectors::loadavg::Collector>());
  aggregate::Window window(aggregate::Instant::Now());
  for (auto _ : state) {
    for (auto& c : all) c->Collect(window);
    benchmark::ClobberMemory();
  }
  auto snap = window.Snapshot();
  if (snap.uptime == 0 || snap.memAvg == 0) state.SkipWithError("host sources not readable");
}
BENCHMARK(BM_SamplingPass);

// One read of up to buf.size() bytes, as the least any reader must do.
bool BareRead(const char* path, std::array<char, 4096>& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  return n > 0;
}

void BM_BareReads(benchmark::State& state) {
  std::array<char, 4096> buf;
  struct statvfs st {};
  for (auto _ : state) {
    bool ok = BareRead("/proc/uptime", buf) && BareRead("/proc/stat", buf) && BareRead("/proc/meminfo", buf) &&
              BareRead("/proc/loadavg", buf) && ::statvfs("/", &st) == 0;
    if (!ok) {
      state.SkipWithError("host sources not readable");
      break;
    }
    benchmark::DoNotOptimize(buf);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BareReads);

}  // namespace
