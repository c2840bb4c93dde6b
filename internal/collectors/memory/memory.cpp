#include "internal/collectors/memory/memory.h"

#include <array>
#include <utility>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::memory {
namespace {

// Longest line accepted, newline included; meminfo lines are under 40 bytes.
constexpr size_t kMaxLine = 64 * 1024;

// Sets *value from the second field of line when it parses; leaves it as it
// was otherwise.
void SetFromSecondField(std::string_view line, uint64_t* value) {
  std::array<std::string_view, 2> fields;
  if (text::SplitFields(line, fields) < 2) return;
  if (auto v = text::ParseUint64(fields[1])) *value = *v;
}

}  // namespace

Result<Usage> Read(const std::string& path) {
  auto file = fs::File::Open(path);
  ZELVORA_TRY(file);
  std::array<char, kMaxLine> buf;
  fs::LineReader reader(*file, buf);
  Usage u;
  for (;;) {
    auto line = reader.Next();
    if (!line) return Errf("{}: {}", path, line.error().message);
    if (!*line) return u;
    std::string_view l = **line;
    if (l.starts_with("MemTotal:")) {
      SetFromSecondField(l, &u.total);
    } else if (l.starts_with("MemAvailable:")) {
      SetFromSecondField(l, &u.available);
    }
  }
}

double UsedPercent(uint64_t total, uint64_t available) {
  // More available than total only comes from an inconsistent file; the
  // unsigned difference would wrap into an absurd share, so it reads as 0.
  if (total == 0 || available > total) return 0;
  return static_cast<double>(total - available) / static_cast<double>(total) * 100;
}

void Collector::Collect(aggregate::Window& window) {
  // An unreadable file skips the tick; the snapshot shows 0 if it never reads.
  auto u = Read(path_);
  if (!u) return;
  window.AddMemory(UsedPercent(u->total, u->available));
}

}  // namespace zelvora::collectors::memory
