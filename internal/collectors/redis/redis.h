// Samples one Redis server: memory in use, the memory limit and connected
// clients, from a single INFO command per pass over the client's one
// long-lived connection. Used memory becomes the database size, its share of
// the limit the connection percentage, and the client count the threads
// reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/collectors/collector.h"
#include "internal/collectors/redis/resp/client.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors::redis {

class Collector : public DBCollector {
 public:
  explicit Collector(std::unique_ptr<resp::Client> client) : client_(std::move(client)) {}
  // Closes every connection at once, without a word to the server.
  void Close() override;
  // One INFO command; every step of it ends by the pass's deadline.
  Status Collect(const cancel::Token& pass, aggregate::DBReadings& out) override;
  [[nodiscard]] std::string_view Name() const override { return "redis"; }

 private:
  std::unique_ptr<resp::Client> client_;
};

// Parses `url` (see url.h), fixes the connect, read and write limits at 3 s
// and creates the client. Fails only on a malformed string; the server is
// not contacted.
[[nodiscard]] Result<std::unique_ptr<Collector>> New(const std::string& url);

// INFO's "key:value" lines as a map. Keys and values are views into `text`,
// which must outlive the map. Section headers and blank lines are skipped;
// a repeated key keeps its last value.
std::unordered_map<std::string_view, std::string_view> ParseInfo(std::string_view text);

// A reply figure as an unsigned 64-bit number: digits only, saturating at
// 2^64 - 1; empty text, or any other character before the value overflows,
// reads as 0.
uint64_t ReadNumber(std::string_view s);

}  // namespace zelvora::collectors::redis
