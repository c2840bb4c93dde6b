/*
 * Passes a changed status first to the service manager, then to the file. The last summary sent
 * and the last failure logged are kept between calls, so that repeats are dropped.
 */
#include "internal/agent/status_outlet.h"

#include <chrono>
#include <utility>

#include "internal/platform/fs/atomic_write.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/quote.h"

namespace zelvora::agent {

namespace {

// The service account's group may read the status (an operator's plugin
// run as that group); nobody else.
constexpr mode_t kStatusFileMode = 0640;

}  // namespace

StatusOutlet::StatusOutlet(std::string path, const notify::Notifier* notifier)
    : path_(std::move(path)), notifier_(notifier) {}

void StatusOutlet::Publish(status::Tracker& tracker) {
  if (!tracker.Dirty()) return;
  // Marked before the write is tried, so a failed write waits for the next change instead of being
  // retried every tick.
  tracker.MarkWritten();
  status::Document doc = tracker.Current();
  doc.written = std::chrono::system_clock::now();
  if (notifier_ != nullptr && notifier_->Active()) {
    std::string summary = status::Summary(doc);
    if (summary != lastSummary_) {
      notifier_->Send("STATUS=" + summary);
      lastSummary_ = std::move(summary);
    }
  }
  if (path_.empty()) return;
  auto written = fs::WriteFileAtomically(path_, status::EncodeJSON(doc), kStatusFileMode);
  if (written) {
    // A success forgets the reason, so the same failure later is logged again.
    lastFailure_.clear();
    return;
  }
  if (written.error().message != lastFailure_) {
    lastFailure_ = written.error().message;
    log::Printf("status file: {}", text::QuoteIfUnsafe(lastFailure_));
  }
}

}  // namespace zelvora::agent
