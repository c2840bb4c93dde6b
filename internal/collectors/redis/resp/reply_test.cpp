/*
 * Checks the parser and the command encoder through their public functions. One table of good
 * replies feeds three tests: parsed whole, cut at each possible length, and with a byte
 * overwritten at random. Trees are compared as the text that Show renders, so a single string
 * states type, nesting and values. The remaining tests cover malformed input, announced sizes, the
 * element budget and the text expectation, with inputs placed right at the limits where they can
 * be.
 */
#include "internal/collectors/redis/resp/reply.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zelvora::resp {
namespace {

// A compact rendering of a reply, so that tables can state whole trees.
// Built by appending: g++ 12 misreports "literal + std::string" under -O2.
std::string Tagged(std::string_view tag, std::string_view value) {
  std::string s(tag);
  s.append(value);
  return s;
}

// Aggregates recurse through `list`, which puts one space between elements and closes with a
// bracket. Maps come out flat, as key, value, key, value. Doubles are shown from the text as sent,
// so a wrong `number` would not be noticed here.
std::string Show(const Reply& r) {
  auto list = [&](std::string_view open) {
    std::string s(open);
    for (size_t i = 0; i < r.elems.size(); i++) {
      if (i > 0) s += ' ';
      s += Show(r.elems[i]);
    }
    s += ']';
    return s;
  };
  switch (r.type) {
    case Type::kSimpleString: return Tagged("+", r.str);
    case Type::kError: return Tagged("-", r.str);
    case Type::kInteger: return Tagged(":", std::to_string(r.integer));
    case Type::kBulkString: return Tagged("$", r.str);
    case Type::kNull: return "null";
    case Type::kArray: return list("[");
    case Type::kMap: return list("map[");
    case Type::kSet: return list("set[");
    case Type::kBoolean: return r.integer ? "true" : "false";
    case Type::kDouble: return Tagged(",", r.str);
    case Type::kBigNumber: return Tagged("(", r.str);
    case Type::kVerbatim: return Tagged("=", r.format) + "|" + r.str;
    case Type::kPush: return list("push[");
  }
  // Reached only by a value that is no enumerator. The switch has no default, which lets a
  // compiler warn when a new Type is not rendered.
  return "?";
}

// `want` is the text Show must give for the reply parsed from `in`.
struct Good {
  std::string name;
  std::string in;
  std::string want;
};

// Each input must be exactly one reply with nothing behind it: the tests compare `used` with its
// full size and expect every shorter prefix to be incomplete. It must not be empty either, because
// the random test takes an index modulo its size.
const std::vector<Good>& GoodCases() {
  static const std::vector<Good> cases = {
      {"simple string", "+OK\r\n", "+OK"},
      {"empty simple string", "+\r\n", "+"},
      {"error", "-ERR wrong\r\n", "-ERR wrong"},
      {"integer", ":42\r\n", ":42"},
      {"negative integer", ":-9223372036854775808\r\n", ":-9223372036854775808"},
      {"integer with plus", ":+7\r\n", ":7"},
      {"bulk string", "$5\r\nhello\r\n", "$hello"},
      {"bulk string holding CR LF", "$4\r\na\r\nb\r\n", "$a\r\nb"},
      {"empty bulk string", "$0\r\n\r\n", "$"},
      {"RESP2 null bulk string", "$-1\r\n", "null"},
      {"RESP2 null array", "*-1\r\n", "null"},
      {"RESP3 null", "_\r\n", "null"},
      {"empty array", "*0\r\n", "[]"},
      {"nested array", "*2\r\n*2\r\n:1\r\n$1\r\na\r\n+x\r\n", "[[:1 $a] +x]"},
      {"map", "%2\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n", "map[$server $redis $proto :3]"},
      {"set", "~2\r\n:1\r\n:2\r\n", "set[:1 :2]"},
      {"true", "#t\r\n", "true"},
      {"false", "#f\r\n", "false"},
      {"double", ",1.5\r\n", ",1.5"},
      {"double with exponent", ",1e10\r\n", ",1e10"},
      {"infinite double", ",-inf\r\n", ",-inf"},
      {"big number", "(3492890328409238509324850943850943825024385\r\n", "(3492890328409238509324850943850943825024385"},
      {"negative big number", "(-12\r\n", "(-12"},
      {"verbatim string", "=15\r\ntxt:Some string\r\n", "=txt|Some string"},
      {"verbatim string, empty text", "=4\r\ntxt:\r\n", "=txt|"},
      {"blob error", "!21\r\nSYNTAX invalid syntax\r\n", "-SYNTAX invalid syntax"},
      {"push", ">2\r\n$7\r\nmessage\r\n$2\r\nhi\r\n", "push[$message $hi]"},
      {"attribute before a reply is dropped", "|1\r\n+key\r\n:1\r\n$2\r\nok\r\n", "$ok"},
      {"attribute inside an array", "*1\r\n|1\r\n+a\r\n+b\r\n:5\r\n", "[:5]"},
  };
  return cases;
}

TEST(ReplyParse, EveryTypeAndNesting) {
  for (const auto& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    Reply r;
    ParseResult p = Parse(c.in, r);
    ASSERT_EQ(p.status, ParseStatus::kComplete) << p.error;
    EXPECT_EQ(p.used, c.in.size());
    EXPECT_EQ(Show(r), c.want);
  }
}

// Looks at the numeric fields directly, which Show leaves out for doubles.
TEST(ReplyParse, NumbersKeepTheirValues) {
  Reply r;
  ASSERT_EQ(Parse(",-inf\r\n", r).status, ParseStatus::kComplete);
  EXPECT_TRUE(std::isinf(r.number) && r.number < 0);
  ASSERT_EQ(Parse(",nan\r\n", r).status, ParseStatus::kComplete);
  // NaN is unequal even to itself, so it cannot be compared with an expected value.
  EXPECT_TRUE(std::isnan(r.number));
  ASSERT_EQ(Parse(",3.25\r\n", r).status, ParseStatus::kComplete);
  // 3.25 has an exact binary form, so plain equality holds.
  EXPECT_EQ(r.number, 3.25);
  ASSERT_EQ(Parse(":-17\r\n", r).status, ParseStatus::kComplete);
  EXPECT_EQ(r.integer, -17);
}

// A reply split across reads must never complete early, must name a size it
// needs that lies within the real reply, and must complete once whole.
TEST(ReplyParse, EveryPrefixIsIncompleteAndAsksForNoMoreThanTheReply) {
  for (const auto& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    // Starts at 0, so empty input is covered as well. "$5\r\nhello\r\n" cut after its 4-byte
    // header must ask for 11 bytes at most, its full length.
    for (size_t n = 0; n < c.in.size(); n++) {
      SCOPED_TRACE(n);
      Reply r;
      ParseResult p = Parse(std::string_view(c.in).substr(0, n), r);
      ASSERT_EQ(p.status, ParseStatus::kIncomplete) << p.error;
      // A `want` no larger than what was given would let a reader try again without new bytes.
      EXPECT_GT(p.want, n);
      // A `want` beyond the reply would leave a reader waiting for bytes that the peer has no
      // reason to send.
      EXPECT_LE(p.want, c.in.size());
    }
  }
}

TEST(ReplyParse, StopsAtTheEndOfOneReply) {
  std::string two = "$3\r\nabc\r\n:1\r\n";
  Reply r;
  ParseResult p = Parse(two, r);
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  // Four bytes of header, three of text and two for the closing CR LF.
  EXPECT_EQ(p.used, 9u);
  EXPECT_EQ(Show(r), "$abc");
  // Reuses `r`, so the result also shows that the previous reply was cleared.
  p = Parse(std::string_view(two).substr(p.used), r);
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(Show(r), ":1");
}

TEST(ReplyParse, MalformedInputIsRejectedNotTrusted) {
  struct Case {
    std::string name;
    std::string in;
  };
  // Some of these sit at an edge. The overlong line has kMaxLine + 2 letters, which just fills the
  // parser's search window; with one letter fewer it would still be incomplete. The absurd array
  // count is refused by the element budget, and the streamed string by its length, since "?" is no
  // number.
  const std::vector<Case> cases = {
      {"unknown type byte", "?x\r\n"},
      {"integer with letters", ":12a\r\n"},
      {"integer out of range", ":9223372036854775808\r\n"},
      {"empty integer", ":\r\n"},
      {"negative bulk length", "$-2\r\n"},
      {"bulk length not a number", "$x\r\n"},
      {"bulk not ended by CR LF", "$3\r\nabcX\r\n"},
      {"bulk longer than any reply may be", "$999999999999\r\n"},
      {"null blob error", "!-1\r\n"},
      {"verbatim without format", "=3\r\ntxt\r\n"},
      {"verbatim with a bad separator", "=5\r\ntxt-x\r\n"},
      {"negative set count", "~-1\r\n"},
      {"negative map count", "%-1\r\n"},
      {"absurd array count", "*9999999999999\r\n"},
      {"boolean other than t or f", "#x\r\n"},
      {"double that is no number", ",abc\r\n"},
      {"empty double", ",\r\n"},
      {"null with payload", "_x\r\n"},
      {"big number with letters", "(12a\r\n"},
      {"streamed string", "$?\r\n;4\r\nHell\r\n;0\r\n"},
      {"line without its end, too long", "+" + std::string(kMaxLine + 2, 'a')},
      {"nesting deeper than allowed", [] {
         std::string s;
         // Runs kMaxDepth + 2 = 66 times. The outermost array is at depth 0, so the last header is
         // at depth 65, one past the limit, and the integer behind it is not reached.
         for (int i = 0; i <= kMaxDepth + 1; i++) s += "*1\r\n";
         return s + ":1\r\n";
       }()},
      {"malformed element inside an array", "*2\r\n:1\r\n:x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    ParseResult p = Parse(c.in, r);
    EXPECT_EQ(p.status, ParseStatus::kMalformed);
    EXPECT_FALSE(p.error.empty());
  }
}

// Announced sizes are waited for, not allocated: a large count or length
// with no bytes behind it returns at once, asking for what it announced.
TEST(ReplyParse, AnnouncedSizesAreWaitedForNotAllocated) {
  Reply r;
  // A count equal to the budget is accepted, so the parser goes on to the byte check. The header
  // takes 8 bytes and the elements at least 3 x 16384 = 49152, so `want` is 49160.
  ParseResult p = Parse(fmt::format("*{}\r\n", kMaxElements), r);
  ASSERT_EQ(p.status, ParseStatus::kIncomplete);
  EXPECT_GE(p.want, 3u * kMaxElements);
  // No element may be created before the bytes for the whole count can be there.
  EXPECT_TRUE(r.elems.empty());

  p = Parse("$536870912\r\nabc", r);
  ASSERT_EQ(p.status, ParseStatus::kIncomplete);
  // The length is exactly kMaxBulk, the largest accepted. The sum is the 12 header bytes, the
  // announced payload and its CR LF.
  EXPECT_EQ(p.want, 12u + 536870912u + 2u);
  EXPECT_TRUE(r.str.empty());

  // 8192 pairs are 16384 elements, so the lower bound is the same as for the array above.
  p = Parse(fmt::format("%{}\r\n", kMaxElements / 2), r);
  ASSERT_EQ(p.status, ParseStatus::kIncomplete);
  EXPECT_GE(p.want, 3u * kMaxElements);
}

// A null is the shortest element on the wire, so `n` of them only just satisfy the parser's
// minimum of three bytes each.
std::string Nulls(int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; i++) s += "_\r\n";
  return s;
}

// Each parsed element costs a hundred bytes or so, against three on the
// wire: the elements of one reply, at every depth, share one budget, and the
// header that would overrun it is refused before anything behind it is
// waited for.
TEST(ReplyParse, ElementsOfOneReplyShareABudget) {
  struct Case {
    std::string name;
    std::string in;
    bool complete;
  };
  const std::string full = fmt::format("*{}\r\n", kMaxElements) + Nulls(kMaxElements);
  const std::string half = fmt::format("*{}\r\n", kMaxElements / 2) + Nulls(kMaxElements / 2);
  // The doubled count is 2^62 + 1 pairs: it fits in int64_t, but twice that does not. In the last
  // case the attribute's one pair takes 2 elements and leaves 16382, one fewer than the array
  // announces.
  const std::vector<Case> cases = {
      {"flat array using the whole budget", full, true},
      {"map using the whole budget", fmt::format("%{}\r\n", kMaxElements / 2) + Nulls(kMaxElements), true},
      {"flat array one over, header alone", fmt::format("*{}\r\n", kMaxElements + 1), false},
      {"five million nulls, header alone", "*5000000\r\n", false},
      {"set one over, header alone", fmt::format("~{}\r\n", kMaxElements + 1), false},
      {"push one over, header alone", fmt::format(">{}\r\n", kMaxElements + 1), false},
      {"map one pair over, header alone", fmt::format("%{}\r\n", kMaxElements / 2 + 1), false},
      {"map whose doubled count overflows", "%4611686018427387905\r\n", false},
      {"attribute one pair over, header alone", fmt::format("|{}\r\n", kMaxElements / 2 + 1), false},
      // 2 + 2 x (budget / 2): the second inner header is one too many.
      {"nested arrays adding up to one over", "*2\r\n" + half + fmt::format("*{}\r\n", kMaxElements / 2), false},
      {"attribute and reply adding up to one over",
       fmt::format("|1\r\n+a\r\n+b\r\n*{}\r\n", kMaxElements - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    ParseResult p = Parse(c.in, r);
    if (c.complete) {
      ASSERT_EQ(p.status, ParseStatus::kComplete) << p.error;
      EXPECT_EQ(p.used, c.in.size());
    } else {
      EXPECT_EQ(p.status, ParseStatus::kMalformed);
      // Other refusals are malformed too, so the message has to show that the budget was the
      // reason.
      EXPECT_THAT(p.error, ::testing::HasSubstr("budget"));
    }
  }
  // The budget is per reply: a second full reply after the first parses too.
  Reply r;
  std::string two = full + full;
  ParseResult p = Parse(two, r);
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  // Would fail if the first reply's elements were still charged.
  p = Parse(std::string_view(two).substr(p.used), r);
  EXPECT_EQ(p.status, ParseStatus::kComplete) << p.error;
}

// A reply expected to be text is refused at its type byte when it is
// anything else, however much the peer announced behind it.
TEST(ReplyParse, ExpectedTextRefusesEverythingElseAtItsTypeByte) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // empty: refused
  };
  // The map and set headers alone would be incomplete without the expectation; here they must fail
  // with nothing behind them. The push shows that its own elements are not held to the
  // expectation, and the last case that a leading attribute does not lift it.
  const std::vector<Case> cases = {
      {"simple string", "+OK\r\n", "+OK"},
      {"bulk string", "$5\r\nhello\r\n", "$hello"},
      {"verbatim string", "=8\r\ntxt:info\r\n", "=txt|info"},
      {"error", "-ERR no\r\n", "-ERR no"},
      {"blob error", "!2\r\nno\r\n", "-no"},
      {"attribute, then text", "|1\r\n+a\r\n+b\r\n$2\r\nok\r\n", "$ok"},
      {"push, which readers skip", ">1\r\n+x\r\n", "push[+x]"},
      {"array header alone", "*5000000\r\n", ""},
      {"empty array", "*0\r\n", ""},
      {"map header alone", "%7\r\n", ""},
      {"set header alone", "~3\r\n", ""},
      {"integer", ":1\r\n", ""},
      {"null", "_\r\n", ""},
      {"attribute, then an array header", "|1\r\n+a\r\n+b\r\n*3\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    ParseResult p = Parse(c.in, r, Expect::kText);
    if (c.want.empty()) {
      EXPECT_EQ(p.status, ParseStatus::kMalformed);
      // "*5000000" would break the budget as well, so the message proves that the type byte was
      // checked first.
      EXPECT_THAT(p.error, ::testing::HasSubstr("expected text"));
    } else {
      ASSERT_EQ(p.status, ParseStatus::kComplete) << p.error;
      EXPECT_EQ(Show(r), c.want);
    }
  }
  // Inside an aggregate read without that expectation, anything goes.
  Reply r;
  ASSERT_EQ(Parse("*2\r\n*1\r\n:1\r\n_\r\n", r).status, ParseStatus::kComplete);
}

// Random bytes, and random corruptions of good replies, must end in one of
// the three outcomes without crashing or reading past the input.
TEST(ReplyParse, GarbageNeverCrashes) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Type bytes, digits and line ends only, so that many inputs get past the first byte and reach
  // the length and nesting code.
  const std::string alphabet = "+-:$*%~>|_#,(=!\r\n0123456789-?tfx";
  for (int i = 0; i < 20000; i++) {
    std::string in;
    // Even rounds build up to 39 random characters. Odd rounds overwrite one byte of a good reply,
    // sometimes with the same character, so any outcome is allowed.
    if (i % 2 == 0) {
      size_t len = rng() % 40;
      for (size_t j = 0; j < len; j++) in.push_back(alphabet[rng() % alphabet.size()]);
    } else {
      in = GoodCases()[rng() % GoodCases().size()].in;
      in[rng() % in.size()] = alphabet[rng() % alphabet.size()];
    }
    Reply r;
    ParseResult p = Parse(in, r);
    if (p.status == ParseStatus::kComplete) {
      ASSERT_LE(p.used, in.size()) << in;
    } else if (p.status == ParseStatus::kIncomplete) {
      // Holds for the empty input too, which must ask for at least one byte.
      ASSERT_GT(p.want, in.size()) << in;
    }
  }
}

TEST(AppendCommand, EncodesArraysOfBulkStringsThatParseBack) {
  std::string out;
  const std::string_view args[] = {"info", "memory", "clients"};
  AppendCommand(out, args);
  EXPECT_EQ(out, "*3\r\n$4\r\ninfo\r\n$6\r\nmemory\r\n$7\r\nclients\r\n");

  std::string tricky;
  // An empty argument and one with CR LF inside come back intact only if the parser goes by the
  // byte counts and not by line ends.
  const std::string_view odd[] = {"auth", "", "p\r\nass word"};
  AppendCommand(tricky, odd);
  Reply r;
  ParseResult p = Parse(tricky, r);
  ASSERT_EQ(p.status, ParseStatus::kComplete);
  EXPECT_EQ(Show(r), "[$auth $ $p\r\nass word]");
}

}  // namespace
}  // namespace zelvora::resp
