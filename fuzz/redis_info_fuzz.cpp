// INFO reply parsing and the figures read from it. Keys and values must be
// views into the reply, free of line ends, and every value must read as a
// number as documented: the strict parser's value for digits only, the
// largest value once the digits before any other character overflow, and
// zero otherwise.
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz/check.h"
#include "internal/collectors/redis/redis.h"
#include "internal/platform/text/number.h"

namespace {

using zelvora::fuzz::Check;

bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zelvora::fuzz::AsText(data, size);
  auto info = zelvora::collectors::redis::ParseInfo(text);
  for (const auto& [key, value] : info) {
    Check(Inside(key, text) && Inside(value, text), "keys and values view the reply");
    Check(key.find('\n') == std::string_view::npos && value.find('\n') == std::string_view::npos, "one line each");
    Check(key.empty() || key.front() != '#', "section headers are no keys");
    uint64_t got = zelvora::collectors::redis::ReadNumber(value);
    std::string_view digits = value.substr(0, value.find_first_not_of("0123456789"));
    uint64_t want = 0;
    if (auto strict = zelvora::text::ParseUint64(digits)) {
      if (digits.size() == value.size()) want = *strict;
    } else if (!digits.empty()) {
      want = std::numeric_limits<uint64_t>::max();
    }
    Check(got == want, "a figure reads as the strict parser says");
  }
  return 0;
}
