// The agent's own checks of MongoDB connection strings, ahead of the client
// library. Any bytes either fail with a message or give the string the
// library is to read: checking that string again must give it back
// unchanged, and the library must read it without crashing (whether it
// accepts it is its own affair). With a password marked as in the Redis
// target, a failure's text must not show it once masked as the manager
// masks it before logging.
#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/collectors/mongodb/uri.h"
#include "internal/platform/text/mask.h"

using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;
namespace mongodb = zelvora::collectors::mongodb;

namespace {

void Silence(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mongoc_log_set_handler(Silence, nullptr);
  mongoc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = zelvora::fuzz::AsText(data, size);
  auto checked = mongodb::CheckConnectionString(in);
  if (!checked) {
    Check(!checked.error().message.empty(), "a failure carries a message");
  } else {
    auto again = mongodb::CheckConnectionString(*checked);
    Check(again.has_value(), "the checked string passes again: " + *checked);
    Check(*again == *checked, "checking is idempotent: " + *checked + " became " + *again);
    // The library reads C strings; a NUL inside is the checks' business.
    if (checked->find('\0') == std::string::npos) {
      bson_error_t error;
      mongoc_uri_t* uri = mongoc_uri_new_with_error(checked->c_str(), &error);
      if (uri != nullptr) mongoc_uri_destroy(uri);
    }
  }

  std::string marked = zelvora::fuzz::MarkPassword(in);
  if (marked.empty()) return 0;
  auto withMarker = mongodb::CheckConnectionString(marked);
  if (withMarker) return 0;
  std::string logged = zelvora::text::MaskPassword(withMarker.error().message, marked);
  if (logged.find(zelvora::fuzz::kMarker) != std::string::npos) Fail("the password shows in the logged error: " + logged);
  return 0;
}
