// The Redis connection-string parser. Any bytes either fail with a message
// or give options. When the string has user information with a password,
// a marker is put in front of the password and the string parsed again: a
// failure's text must not show the marker, since the parser promises texts
// that never show the password.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/collectors/redis/url.h"

using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = zelvora::fuzz::AsText(data, size);
  auto opts = zelvora::collectors::redis::ParseURL(in);
  if (!opts) Check(!opts.error().message.empty(), "a failure carries a message");

  std::string marked = zelvora::fuzz::MarkPassword(in);
  if (marked.empty()) return 0;
  auto again = zelvora::collectors::redis::ParseURL(marked);
  if (again) return 0;
  if (again.error().message.find(zelvora::fuzz::kMarker) != std::string::npos) {
    Fail("the password shows in the error text: " + again.error().message);
  }
  return 0;
}
