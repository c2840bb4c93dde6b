// The monitor list reader: any bytes either fail with a message or give a
// list that survives a round trip through the writer unchanged, kind of
// empty list included.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/dbmanager/entries.h"

using zelvora::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = zelvora::dbmanager::ParseEntries(zelvora::fuzz::AsText(data, size));
  if (!parsed) {
    Check(!parsed.error().message.empty(), "a failure carries a message");
    return 0;
  }
  const std::string encoded = zelvora::dbmanager::EncodeEntries(*parsed);
  auto again = zelvora::dbmanager::ParseEntries(encoded);
  Check(again.has_value(), "the writer's output parses");
  Check(again->list == parsed->list, "entries survive the round trip");
  if (parsed->list.empty()) Check(again->wasNull == parsed->wasNull, "the kind of empty list survives");
  Check(zelvora::dbmanager::EncodeEntries(*again) == encoded, "encoding is stable");
  return 0;
}
