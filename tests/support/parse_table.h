// Table tests for a connection-string parser. An accepted text is written as
// a small change to the parser's defaults and compared as a whole one-line
// description, so a failure shows the one field that differs and a stray
// change to another field cannot pass; a refused text has its exact message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelvora::testsupport {

template <typename T>
struct Accepted {
  std::string in;
  std::function<void(T&)> change;  // applied to the defaults
};

struct Refused {
  std::string in;
  std::string want;  // the whole error message
};

// `parse(text)` returns a result whose error has a `message`; `describe(T)`
// gives every field of a T in one line.
template <typename T, typename Parse, typename Describe>
void ExpectAccepted(const std::vector<Accepted<T>>& cases, const T& defaults, Parse parse, Describe describe) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    T want = defaults;
    c.change(want);
    EXPECT_EQ(describe(*got), describe(want));
  }
}

template <typename Parse, typename Describe>
void ExpectRefused(const std::vector<Refused>& cases, Parse parse, Describe describe) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parse(c.in);
    ASSERT_FALSE(got.has_value()) << describe(*got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace zelvora::testsupport
