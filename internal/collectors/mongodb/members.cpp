#include "internal/collectors/mongodb/members.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include "internal/collectors/mongodb/wire_layout.h"
#include "internal/platform/text/ascii.h"

namespace zelvora::collectors::mongodb {

namespace {

int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Where the reply's document starts: after the flag bits and the kind byte
// of an OP_MSG's first section, or after an OP_REPLY's reply header.
size_t DocumentAt(const uint8_t* message, size_t length) {
  constexpr size_t kHeader = 16;
  switch (ReadInt32(message + 12)) {
    case kMsgOpcode:
      return kHeader + 4 + 1;
    case kReplyOpcode:
      return ReadInt32(message + kHeader + 16) > 0 ? kHeader + 20 : length;
    default:
      return length;
  }
}

// "Name:Port" as the library keys its servers: the host in lower case, and
// the default port where none is given.
std::string AsLibraryKeys(std::string_view item) {
  std::string host = text::ToLowerASCII(item);
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && (host[0] != '[' || (close != std::string::npos && colon > close));
  if (!hasPort) host += ":27017";
  return host;
}

}  // namespace

std::set<std::string> ListedMembers(const uint8_t* message, size_t length) {
  std::set<std::string> out;
  if (length < 16) return out;
  const size_t at = DocumentAt(message, length);
  if (at + 5 > length) return out;
  const int32_t docLength = ReadInt32(message + at);
  if (docLength < 5 || static_cast<size_t>(docLength) > length - at) return out;
  bson_t doc;
  if (!bson_init_static(&doc, message + at, static_cast<size_t>(docLength))) return out;
  for (const char* list : {"hosts", "passives", "arbiters"}) {
    bson_iter_t it, member;
    if (!bson_iter_init_find(&it, &doc, list) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &member)) {
      continue;
    }
    while (bson_iter_next(&member)) {
      // The library skips what is not a string, so it is not counted.
      if (!BSON_ITER_HOLDS_UTF8(&member)) continue;
      uint32_t n = 0;
      const char* s = bson_iter_utf8(&member, &n);
      out.insert(AsLibraryKeys(std::string_view(s, n)));
    }
  }
  return out;
}

void MemberCap::Opened(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  known_.insert(text::ToLowerASCII(hostAndPort));
}

void MemberCap::Closed(std::string_view hostAndPort) {
  std::lock_guard lock(mu_);
  known_.erase(text::ToLowerASCII(hostAndPort));
}

std::string MemberCap::Admit(const std::set<std::string>& listed) {
  if (listed.size() > kMaxMembers) {
    return fmt::format("server lists {} members; at most {} are monitored", listed.size(), kMaxMembers);
  }
  std::lock_guard lock(mu_);
  size_t added = 0;
  for (const auto& m : listed) added += known_.count(m) == 0 ? 1 : 0;
  if (known_.size() + added > kMaxMembers) {
    return fmt::format("server lists {} members, {} of them new beside the {} known; at most {} are monitored",
                       listed.size(), added, known_.size(), kMaxMembers);
  }
  known_.insert(listed.begin(), listed.end());
  return {};
}

}  // namespace zelvora::collectors::mongodb
