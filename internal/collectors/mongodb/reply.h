// Reading the figures out of a server's replies. Replies are read by each
// value's wire type alone, never by converting text, and a key given twice
// counts as a map from keys to values would keep it: the last one.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvora::collectors::mongodb {

// The value of `key` in `doc` as a double, by its wire type alone: 32- and
// 64-bit integers and doubles convert, anything else (or no such key) is 0.
// With repeated keys the last one counts.
[[nodiscard]] double ToFloat64(const bson_t* doc, std::string_view key);

struct Connections {
  double current;
  double available;
};

// The connection counters of a server-status reply; empty when "connections"
// is missing or not a nested document.
[[nodiscard]] std::optional<Connections> ReadConnections(const bson_t* reply);

// A non-negative size as a whole number of bytes: the fraction dropped, and
// anything from 2^64 up held at the largest value.
[[nodiscard]] uint64_t TruncateToUint64(double positive);

}  // namespace zelvora::collectors::mongodb
