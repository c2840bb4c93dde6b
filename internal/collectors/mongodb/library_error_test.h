// A client library error as the library would hand it over, for the tests
// of the code that words its failures.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

namespace zelvora::collectors::mongodb {

inline bson_error_t LibraryError(uint32_t domain, uint32_t code, const std::string& message) {
  bson_error_t e{};
  bson_set_error(&e, domain, code, "%s", message.c_str());
  return e;
}

}  // namespace zelvora::collectors::mongodb
