/*
 * Checks that errors keep their text and kind when built by Err or Errf and when ZELVORA_TRY hands
 * them on to a function with another value type. Small helpers produce a known failure or the
 * value 42, and counters show whether code after the macro ran and how often its argument was
 * evaluated.
 */
#include "internal/platform/result/result.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora {
namespace {

Status Failing(ErrorKind kind) { return Err(kind, "dial: connection refused"); }
Result<int> Number(bool ok) {
  if (!ok) return Errf(ErrorKind::kInvalidInput, "invalid number {}", 7);
  return 42;
}

// Passes `inner` on through ZELVORA_TRY into a function of another value type.
Result<std::string> PassOn(const Status& inner, int* reached) {
  // `inner` is const, so the macro copies its error out and the caller's Status stays intact.
  ZELVORA_TRY(inner);
  *reached += 1;
  return std::string("done");
}

TEST(ErrorTest, PlainErrorsKeepTheirTextAndHaveNoKind) {
  Status st = Errf("unknown driver {}", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unknown driver x");
  EXPECT_EQ(st.error().kind, ErrorKind::kOther);
}

TEST(TryTest, ReturnsTheErrorWithItsKindAndStopsThere) {
  for (ErrorKind kind : {ErrorKind::kOther, ErrorKind::kTimeout, ErrorKind::kRefused}) {
    int reached = 0;
    auto got = PassOn(Failing(kind), &reached);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "dial: connection refused");
    EXPECT_EQ(got.error().kind, kind);
    EXPECT_EQ(reached, 0);
  }
}

TEST(TryTest, GoesOnWhenThereIsNoError) {
  int reached = 0;
  // A default-constructed Status holds no error.
  auto got = PassOn(Status{}, &reached);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "done");
  EXPECT_EQ(reached, 1);
}

TEST(TryTest, EvaluatesACallOnceAndKeepsAHeldValueUsable) {
  int calls = 0;
  auto twice = [&]() -> Result<int> {
    auto counted = [&] {
      calls++;
      return Number(true);
    };
    ZELVORA_TRY(counted());
    auto n = Number(true);
    // On success the macro moves nothing out of `n`, so 42 is still there to double into 84.
    ZELVORA_TRY(n);
    return *n * 2;
  };
  auto got = twice();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 84);
  EXPECT_EQ(calls, 1);

  auto bad = []() -> Status {
    auto n = Number(false);
    ZELVORA_TRY(n);
    return {};
  }();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid number 7");
  EXPECT_EQ(bad.error().kind, ErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace zelvora
