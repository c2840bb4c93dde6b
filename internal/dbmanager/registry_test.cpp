#include "internal/dbmanager/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>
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

// Each of these makes a client library load the shared objects it names (or
// read a file that names some); OpenSSL's stay, a FIPS policy needs them.
// Runs in a process of its own (one per case), so changing the environment
// here touches no other case.
TEST(RegistryTest, TakeEnvironmentsRemovesVariablesThatNameCode) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"LIBMYSQL_PLUGINS", false}, {"MARIADB_PLUGIN_DIR", false}, {"GSS_MECH_CONFIG", false},
      {"KRB5_CONFIG", false},      {"SASL_PATH", false},          {"SASL_CONF_PATH", false},
      {"PGHOST", false},  // taken for the PostgreSQL set-up instead
      {"OPENSSL_CONF", true},      {"OPENSSL_MODULES", true},     {"ZELVORA_UNRELATED", true},
  };
  for (const auto& c : cases) ASSERT_EQ(::setenv(c.name, "/tmp/planted", 1), 0);
  TakeEnvironments();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* left = ::getenv(c.name);
    if (c.kept) {
      EXPECT_STREQ(left, "/tmp/planted");
    } else {
      EXPECT_EQ(left, nullptr);
    }
  }
}

}  // namespace
}  // namespace zelvora::dbmanager
