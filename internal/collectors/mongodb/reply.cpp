/*
 * Looks values up in a BSON reply and turns them into plain numbers. ReadConnections finds the
 * nested document and reads both counters through ToFloat64, and both rely on FindLast, which
 * walks the whole document so that a later duplicate replaces an earlier one. Wrong types become 0
 * or an empty result, not errors.
 */
#include "internal/collectors/mongodb/reply.h"

#include <cstring>
#include <limits>

namespace zelvora::collectors::mongodb {
namespace {

// The last element named `key`, as a map from keys to values would keep it.
bool FindLast(const bson_t* doc, std::string_view key, bson_iter_t* out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  bool found = false;
  while (bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) == key.size() && std::memcmp(bson_iter_key(&it), key.data(), key.size()) == 0) {
      *out = it;
      found = true;
    }
  }
  return found;
}

}  // namespace

double ToFloat64(const bson_t* doc, std::string_view key) {
  bson_iter_t it;
  if (!FindLast(doc, key, &it)) return 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    default:
      return 0;  // numbers written as text, decimals, booleans and the rest
  }
}

std::optional<Connections> ReadConnections(const bson_t* reply) {
  bson_iter_t it;
  if (!FindLast(reply, "connections", &it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t connections;
  // The view borrows the bytes of the reply without copying, so it needs no destroy and must not
  // outlive the reply.
  if (!bson_init_static(&connections, data, len)) return std::nullopt;
  return Connections{ToFloat64(&connections, "current"), ToFloat64(&connections, "available")};
}

uint64_t TruncateToUint64(double positive) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Tested before the cast, because converting a double of 2^64 or more to uint64_t is undefined
  // behaviour.
  if (positive >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(positive);
}

}  // namespace zelvora::collectors::mongodb
