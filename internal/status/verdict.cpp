#include <algorithm>

#include "internal/status/status.h"

namespace zelvora::status {

Verdict Judge(const Document& doc, WallTime now) {
  // A stopped or silent agent's last word is no longer true of the host.
  if (!doc.running || now - doc.written > kStaleAfter) return Verdict::kUnknown;
  // Every snapshot is being lost: worse than any one monitor.
  if (doc.delivery.Failing()) return Verdict::kCritical;
  if (doc.list.Unusable() ||
      std::any_of(doc.monitors.begin(), doc.monitors.end(), [](const Monitor& m) { return m.Bad(); })) {
    return Verdict::kWarning;
  }
  return Verdict::kOK;
}

}  // namespace zelvora::status
