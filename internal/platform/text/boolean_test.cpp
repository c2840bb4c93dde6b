/*
 * Runs one table of texts through ParseBool under four sets of spellings and checks each result
 * against its own column. A nullopt in a column means that the grammar must refuse the text, which
 * is not the same as reading it as false.
 */
#include "internal/platform/text/boolean.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelvora::text {
namespace {

TEST(ParseBoolTest, AcceptsEachGrammarsSpellingsAndNoOthers) {
  constexpr BoolSpellings kPlain{};
  constexpr BoolSpellings kDigits{.digits = true};
  constexpr BoolSpellings kDigitsCapitals{.digits = true, .capitals = true};
  // Digits are switched on too, since anyCase by itself does not take "1" or "0" and this column
  // expects both to parse.
  constexpr BoolSpellings kAnyCase{.digits = true, .anyCase = true};
  struct Case {
    std::string in;
    // The rows fill these by position, so a column added or moved here has to change in every row
    // as well.
    std::optional<bool> plain, digits, digitsCapitals, anyCase;
  };
  const Case cases[] = {
      {"true", true, true, true, true},
      {"false", false, false, false, false},
      {"1", std::nullopt, true, true, true},
      {"0", std::nullopt, false, false, false},
      {"TRUE", std::nullopt, std::nullopt, true, true},
      {"True", std::nullopt, std::nullopt, true, true},
      {"False", std::nullopt, std::nullopt, false, false},
      {"tRUE", std::nullopt, std::nullopt, std::nullopt, true},
      {"yes", std::nullopt, std::nullopt, std::nullopt, true},
      {"ON", std::nullopt, std::nullopt, std::nullopt, true},
      {"Off", std::nullopt, std::nullopt, std::nullopt, false},
      {"no", std::nullopt, std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"y", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"truee", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make the empty text and the blank in "true " visible in a failure's trace.
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(ParseBool(c.in, kPlain), c.plain);
    EXPECT_EQ(ParseBool(c.in, kDigits), c.digits);
    EXPECT_EQ(ParseBool(c.in, kDigitsCapitals), c.digitsCapitals);
    EXPECT_EQ(ParseBool(c.in, kAnyCase), c.anyCase);
  }
}

}  // namespace
}  // namespace zelvora::text
