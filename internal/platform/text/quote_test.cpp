#include "internal/platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text_case.h"

namespace zelvora::text {
namespace {

TEST(QuoteTest, EscapesLikeGoQuoting) {
  const testsupport::TextCase cases[] = {
      {"empty", "", R"("")"},
      {"plain word", "frobnicate", R"("frobnicate")"},
      {"space kept", "a b", R"("a b")"},
      {"quote and backslash", R"(say "hi"\)", R"("say \"hi\"\\")"},
      {"single quote kept", "it's", R"("it's")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 controls as \\x", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"DEL as \\x", "\x7f", R"("\x7f")"},
      {"printable UTF-8 kept", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"replacement character itself is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control as \\u", "\xc2\x85", R"("\u0085")"},
      {"no-break space as \\u", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen as \\u", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space as \\u", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator as \\u", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark as \\u", "\xef\xbb\xbf", R"("\ufeff")"},
      {"ideographic space as \\u", "\xe3\x80\x80", R"("\u3000")"},
      {"private use as \\u", "\xee\x80\x80", R"("\ue000")"},
      {"supplementary private use as \\U", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"language tag as \\U", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"("\xc0\xc1\xf5\xff")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"truncated sequence at end", "ok\xe2\x86", R"("ok\xe2\x86")"},
      {"truncated sequence before ASCII", "\xe2\x86z", R"("\xe2\x86z")"},
      {"highest valid rune is not printable", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Only what a terminal would act on, or what is not UTF-8, makes the whole
// text quoted; everything else, quotes and backslashes included, is kept, so
// ordinary names and messages print as they always did.
TEST(QuoteIfUnsafeTest, QuotesOnlyWhatWouldNotJustPrint) {
  const testsupport::TextCase cases[] = {
      {"empty kept", "", ""},
      {"plain name kept", "mysql", "mysql"},
      {"quotes, backslashes and blanks kept", R"(unknown driver "x" (a\b))", R"(unknown driver "x" (a\b))"},
      {"UTF-8 beyond ASCII kept", "caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92"},
      {"no-break space kept: it prints", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"newline", "a\nb", R"("a\nb")"},
      {"a newline forging a line", "redis\n2027/01/01 00:00:00 ok", R"("redis\n2027/01/01 00:00:00 ok")"},
      {"carriage return", "a\rb", R"("a\rb")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"ESC sequence", "\x1b[31mred", R"("\x1b[31mred")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"C1 CSI", "\xc2\x9b" "2J", R"("\u009b2J")"},
      {"C1 next line", "a\xc2\x85", R"("a\u0085")"},
      {"line separator", "a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"right-to-left override", "\xe2\x80\xae" "txt", R"("\u202etxt")"},
      {"first isolate", "\xe2\x81\xa6" "x", R"("\u2066x")"},
      {"invalid UTF-8", "a\xff", R"("a\xff")"},
      {"quotes escaped once quoting", "\"x\"\n", R"("\"x\"\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteIfUnsafe(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelvora::text
