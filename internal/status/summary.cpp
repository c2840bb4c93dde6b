#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/text/quote.h"
#include "internal/status/status.h"
#include "internal/status/wall_time.h"

namespace zelvora::status {
namespace {

// A reason is cut to this many bytes: the summary is one line of the service
// manager's status, and a client library's message can run to kilobytes.
constexpr size_t kReasonBytes = 160;

// `s` cut to at most kReasonBytes on a character boundary ("..." marks the
// cut), then quoted when it could disturb a line or a terminal.
std::string Reason(std::string_view s) {
  if (s.size() > kReasonBytes) {
    size_t end = kReasonBytes;
    // Back over continuation bytes so no character is split; an invalid
    // text has at most three of them before a lead byte that counts.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; i++) end--;
    return text::QuoteIfUnsafe(std::string(s.substr(0, end)) + "...");
  }
  return text::QuoteIfUnsafe(s);
}

std::string DeliveryPart(const Delivery& d) {
  if (!d.lastAttempt) return "delivery not attempted yet";
  if (d.Failing()) {
    const std::string why = d.httpStatus ? fmt::format("HTTP {}", *d.httpStatus) : Reason(d.error);
    return fmt::format("delivery failing: {} ({} in a row)", why, d.consecutiveFailures);
  }
  return fmt::format("delivered {} (HTTP {})", LocalClock(d.lastAccepted.value_or(*d.lastAttempt)),
                     d.httpStatus.value_or(0));
}

std::string MonitorReason(const Monitor& m) {
  const std::string who = fmt::format("{} #{}", text::QuoteIfUnsafe(m.driver), m.position);
  if (m.state == Monitor::State::kNotBuilt) return fmt::format("{}: not built: {}", who, Reason(m.error));
  return fmt::format("{}: {}", who, m.error.empty() ? std::string("failing") : Reason(m.error));
}

void AddMonitorParts(const Document& doc, std::vector<std::string>& parts) {
  const auto& ms = doc.monitors;
  const auto ok = std::count_if(ms.begin(), ms.end(), [](const Monitor& m) { return m.state == Monitor::State::kOK; });
  parts.push_back(fmt::format("monitors {} of {} ok", ok, ms.size()));
  const auto firstBad = std::find_if(ms.begin(), ms.end(), [](const Monitor& m) { return m.Bad(); });
  if (firstBad == ms.end()) return;
  const auto more = std::count_if(firstBad + 1, ms.end(), [](const Monitor& m) { return m.Bad(); });
  std::string part = MonitorReason(*firstBad);
  if (more > 0) part += fmt::format(" (and {} more)", more);
  parts.push_back(std::move(part));
}

}  // namespace

std::string Summary(const Document& doc) {
  std::vector<std::string> parts;
  parts.push_back(DeliveryPart(doc.delivery));
  using Outcome = MonitorList::Outcome;
  const MonitorList& list = doc.list;
  if (list.outcome == Outcome::kNotRead) {
    parts.push_back("monitor list not read yet");
  } else if (list.Unusable()) {
    parts.push_back(fmt::format("monitor list unusable: {}", Reason(list.error)));
    // The previous set still runs: its monitors are still worth naming.
    if (!doc.monitors.empty()) AddMonitorParts(doc, parts);
  } else if (list.outcome == Outcome::kMissing || doc.monitors.empty()) {
    parts.push_back("no monitors");
  } else {
    AddMonitorParts(doc, parts);
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace zelvora::status
