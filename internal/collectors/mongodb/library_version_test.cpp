/*
 * Checks the version rule in two ways: against a table of made-up versions with a fixed first
 * release, which gives the same outcome whatever library is installed, and against the library
 * this binary has actually loaded.
 */
#include "internal/collectors/mongodb/library_version.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::collectors::mongodb {
namespace {

TEST(LibraryVersionTest, OnlyTheTestedReleaseAndLaterOnesOfItsSeriesPass) {
  const LibraryVersion first{1, 23, 1};
  // The tail shared by every refusal, so the table compares the full message text and not just the
  // failure.
  const std::string refused = " (this agent needs 1.23.1 or a later 1.23 release)";
  struct Case {
    const char* name;
    LibraryVersion loaded;
    std::string wantError;  // empty: accepted
  };
  // Micro 100 shows that the series has no upper end, and 2.23.1 that a matching minor and micro
  // do not make up for another major.
  const Case cases[] = {
      {"the tested release", {1, 23, 1}, ""},
      {"a later fix of the series", {1, 23, 5}, ""},
      {"a fix far along the series", {1, 23, 100}, ""},
      {"an earlier fix of the series", {1, 23, 0}, "unsupported client library libmongoc 1.23.0" + refused},
      {"the next minor release", {1, 24, 0}, "unsupported client library libmongoc 1.24.0" + refused},
      {"an earlier minor release with a higher fix", {1, 22, 9}, "unsupported client library libmongoc 1.22.9" + refused},
      {"the next major release", {2, 0, 0}, "unsupported client library libmongoc 2.0.0" + refused},
      {"same minor of another major", {2, 23, 1}, "unsupported client library libmongoc 2.23.1" + refused},
      {"nothing reported", {0, 0, 0}, "unsupported client library libmongoc 0.0.0" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckLibraryVersion(c.loaded, first);
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error is read only
      // when there is one.
      EXPECT_TRUE(st) << st.error().message;
    } else {
      // Stops the test here on an unexpected pass, since the next line reads the error.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.wantError);
    }
  }
}

// The library this binary runs on is the one the build says it was tested
// with, or this build could never monitor a MongoDB server.
TEST(LibraryVersionTest, TheLoadedLibraryPassesTheBuildsOwnCheck) {
  auto loaded = LoadedLibraryVersion();
  auto st = CheckLibraryVersion(loaded, FirstTestedLibraryVersion());
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
