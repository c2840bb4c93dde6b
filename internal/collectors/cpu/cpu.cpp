#include "internal/collectors/cpu/cpu.h"

#include <array>
#include <utility>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::cpu {
namespace {

// Longest first line accepted, newline included; the aggregate line is a few
// hundred bytes, so anything near this is not a stat file.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

Result<Sample> ReadSample(const std::string& path) {
  auto file = fs::File::Open(path);
  ZELVORA_TRY(file);
  // On the stack: only the pages the read touches are used, and the tick
  // allocates nothing.
  std::array<char, kMaxLine> buf;
  fs::LineReader reader(*file, buf);
  auto line = reader.Next();
  if (!line) return Errf("{}: {}", path, line.error().message);
  if (!*line) return Errf("{}: empty file", path);

  std::string_view rest = **line;
  std::string_view first = text::NextField(rest);
  if (first != "cpu") return Errf("{}: first line is not the aggregate cpu line", path);
  Sample s;
  size_t numbers = 0;
  for (std::string_view f = text::NextField(rest); !f.empty(); f = text::NextField(rest)) {
    auto v = text::ParseUint64(f);
    if (!v) return Errf("{}: bad cpu counter {:?}", path, f);
    s.total += *v;
    if (++numbers == 4) s.idle = *v;
  }
  if (numbers < 4) return Errf("{}: cpu line has {} fields, want at least 5", path, numbers + 1);
  return s;
}

double UsagePercent(Sample prev, Sample cur) {
  if (cur.total > prev.total && cur.idle >= prev.idle) {
    uint64_t dT = cur.total - prev.total;
    uint64_t dI = cur.idle - prev.idle;
    // Idle can only outgrow total when the counters are inconsistent (a CPU
    // going offline between readings); the unsigned difference would wrap
    // into an absurd share, so such an interval counts as idle.
    if (dI > dT) return 0;
    return static_cast<double>(dT - dI) / static_cast<double>(dT) * 100;
  }
  return 0;
}

void Collector::Collect(aggregate::Window& window) {
  // A failed reading skips the tick and keeps the last good one as the base.
  auto cur = ReadSample(path_);
  if (!cur) return;
  if (hasPrev_) window.AddCPU(UsagePercent(prev_, *cur));
  prev_ = *cur;
  hasPrev_ = true;
}

std::unique_ptr<Collector> New(std::string path) { return std::make_unique<Collector>(std::move(path)); }

}  // namespace zelvora::collectors::cpu
