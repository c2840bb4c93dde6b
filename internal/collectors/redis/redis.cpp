#include "internal/collectors/redis/redis.h"

#include <chrono>
#include <limits>

#include "internal/platform/text/space.h"
#include "internal/collectors/redis/url.h"
#include "internal/platform/cancel/cancel.h"

namespace zelvora::collectors::redis {
namespace {

constexpr std::string_view kInfoCommand[] = {"info", "memory", "clients"};

}  // namespace

Result<std::unique_ptr<Collector>> New(const std::string& url) {
  auto options = ParseURL(url);
  ZELVORA_TRY(options);
  // Whatever the string says, no single network step may hold a pass longer.
  options->dialTimeout = kPassLimit;
  options->readTimeout = kPassLimit;
  options->writeTimeout = kPassLimit;
  return std::make_unique<Collector>(std::make_unique<resp::Client>(std::move(*options)));
}

void Collector::Close() { client_->Close(); }

Status Collector::Collect(const cancel::Token& pass, aggregate::DBReadings& out) {
  // Text is asked for up front, so an aggregate in its place is refused at
  // its header instead of being parsed first and thrown away after.
  auto reply = client_->Do(pass, kInfoCommand, resp::Expect::kText);
  // Down, refused, slow or odd: all of it shows up as missing readings.
  if (!reply) return Err(reply.error().message);
  if (reply->type != resp::Type::kBulkString && reply->type != resp::Type::kVerbatim &&
      reply->type != resp::Type::kSimpleString) {
    return Err("INFO: unreadable answer: not text");
  }
  auto info = ParseInfo(reply->str);
  auto figure = [&](std::string_view key) -> uint64_t {
    auto it = info.find(key);
    return it == info.end() ? 0 : ReadNumber(it->second);
  };
  uint64_t used = figure("used_memory");
  uint64_t limit = figure("maxmemory");
  uint64_t clients = figure("connected_clients");

  if (used != 0) out.sizeBytes = used;
  if (clients != 0) out.threadsRunning = static_cast<double>(clients);
  // Memory against its limit, uncapped: a server over its limit shows as such.
  if (limit != 0 && used != 0) out.connPct = static_cast<double>(used) / static_cast<double>(limit) * 100;
  return {};
}

std::unordered_map<std::string_view, std::string_view> ParseInfo(std::string_view text) {
  std::unordered_map<std::string_view, std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[text::TrimSpace(line.substr(0, colon))] = text::TrimSpace(line.substr(colon + 1));
  }
  return out;
}

uint64_t ReadNumber(std::string_view s) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zelvora::collectors::redis
