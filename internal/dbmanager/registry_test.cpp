#include "internal/dbmanager/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace zelvora::dbmanager {
namespace {

// A new line in the table must not take a name or a payload code another
// engine already has: the first match would silently win.
TEST(RegistryTest, NamesAndCodesBelongToOneEngineEach) {
  std::set<std::string_view> names;
  std::set<uint8_t> codes;
  for (const auto* d : Drivers()) {
    SCOPED_TRACE(d->listed[0]);
    EXPECT_FALSE(d->listed[0].empty());
    EXPECT_NE(d->module.empty(), d->builtIn == nullptr) << "either a module file or built in";
    EXPECT_NE(d->wireCode, 0);
    EXPECT_TRUE(codes.insert(d->wireCode).second) << "code " << int{d->wireCode} << " twice";
    for (std::string_view n : {d->listed[0], d->listed[1], d->alias}) {
      if (n.empty()) continue;
      EXPECT_TRUE(names.insert(n).second) << n << " twice";
      EXPECT_TRUE(d->Accepts(n));
    }
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
