/*
 * Runs the white-space functions over tables of UTF-8 byte strings. The first test compares the
 * whole text TrimSpace leaves; the second asks for the byte widths that trimming takes off, one
 * character per call. Both put the row's name in the trace, so a failure tells which text broke.
 */
#include "internal/platform/text/space.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::text {
namespace {

TEST(TrimSpaceTest, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Literals are split before "a" because a hex escape would swallow it as another digit. The last
  // row ends in byte A0, as a no-break space does, but SpaceAtEnd decodes C3 A0 whole as the
  // letter U+00E0 and returns 0.
  const Case cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"empty", "", ""},
      {"only blanks and controls", " \t\n\v\f\r", ""},
      {"inner space kept", "  a \t b  ", "a \t b"},
      {"next line (two bytes)", "\xc2\x85" "a" "\xc2\x85", "a"},
      {"no-break space (two bytes)", "\xc2\xa0" "a" "\xc2\xa0", "a"},
      {"ideographic space (three bytes)", "\xe3\x80\x80" "a" "\xe3\x80\x80", "a"},
      {"line separator then blank", "\xe2\x80\xa8 a \xe2\x80\xa9", "a"},
      // A zero width space and a byte order mark look blank but are not
      // white space; neither is a stray continuation byte.
      {"zero width space kept", "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},
      {"byte order mark kept", "a\xef\xbb\xbf", "a\xef\xbb\xbf"},
      {"stray byte kept", " \xa0 ", "\xa0"},
      {"cut space at the end kept", "a\xe3\x80", "a\xe3\x80"},
      {"letter ending like a space kept", "\xc3\xa0", "\xc3\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(TrimSpace(c.in)), c.want);
  }
}

TEST(SpaceAtTest, GivesTheWidthOfTheSpaceAtEitherEnd) {
  struct Case {
    const char* name;
    std::string in;
    size_t wantStart;
    size_t wantEnd;
  };
  // In the last row both functions measure the same three bytes, U+2003, so each gives 3.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"blank both ends", " a ", 1, 1},
      {"two-byte start, three-byte end", "\xc2\xa0" "a" "\xe2\x80\x83", 2, 3},
      {"letters", "ab", 0, 0},
      {"only a space", "\xe2\x80\x83", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpaceAtStart(c.in), c.wantStart);
    EXPECT_EQ(SpaceAtEnd(c.in), c.wantEnd);
  }
}

}  // namespace
}  // namespace zelvora::text
