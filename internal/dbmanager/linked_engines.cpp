// Linked into test programs that build every engine by name: the module
// engines' code is part of the program, so nothing is loaded from disk.
#include "internal/collectors/mongodb/driver.h"
#include "internal/collectors/mysql/driver.h"
#include "internal/collectors/postgres/driver.h"
#include "internal/collectors/redis/driver.h"
#include "internal/dbmanager/registry.h"

namespace zelvora::dbmanager {
namespace {

[[maybe_unused]] const bool kLinked = [] {
  LinkModule("mysql", &collectors::mysql::kModule);
  LinkModule("postgres", &collectors::postgres::kModule);
  LinkModule("redis", &collectors::redis::kModule);
  LinkModule("mongodb", &collectors::mongodb::kModule);
  return true;
}();

}  // namespace
}  // namespace zelvora::dbmanager
