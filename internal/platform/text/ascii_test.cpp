#include "internal/platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zelvora::text {
namespace {

TEST(ToLowerASCIITest, ChangesOnlyASCIICapitals) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"mixed word", "ReDiS+TLS", "redis+tls"},
      {"the letters next to the capitals stay", "@AZ[`az{", "@az[`az{"},
      {"digits and marks stay", "0-9._~%2F", "0-9._~%2f"},
      // A Latin-1 or UTF-8 capital is not an ASCII letter: "É" as UTF-8 and
      // as a lone Latin-1 byte both pass through.
      {"bytes beyond ASCII stay", "\xc3\x89T\xc9", "\xc3\x89t\xc9"},
      {"an embedded NUL stays", std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLowerASCII(c.in), c.want);
  }
}

TEST(EqualFoldASCIITest, IgnoresOnlyASCIILetterCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"driver", "driver", true},
      {"DRIVER", "driver", true},
      {"uRl", "UrL", true},
      {"", "", true},
      {"url", "urls", false},
      {"driver ", "driver", false},
      // '@' and '`' sit just before 'A' and 'a': a fold that only sets or
      // clears bit 0x20 would call them equal.
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é are different bytes, not ASCII letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace zelvora::text
