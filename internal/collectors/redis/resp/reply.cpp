/*
 * Builds one Reply tree from the front of a byte view by recursive descent, and encodes commands
 * in the same wire format. Parse makes a new Parser for each call, so neither the position nor the
 * budget carries over, and an incomplete reply is read again from its first byte. Run calls Value,
 * which picks a branch by type byte and comes back to itself through Elements for nested replies.
 * The helpers share a cursor, an element budget and one slot each for the wanted size and the
 * error, so a Step other than kOK must be returned up at once.
 */
#include "internal/collectors/redis/resp/reply.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>

#include "internal/platform/text/number.h"

namespace zelvora::resp {
namespace {

// Every element of an aggregate takes at least three bytes ("_\r\n"), which
// lets a huge announced count wait for its bytes instead of being walked.
constexpr size_t kMinElementBytes = 3;

enum class Step { kOK, kMore, kBad };

// The type bytes a reply expected to be text may start with: strings,
// errors, attributes (the text follows them) and pushes (skipped by readers).
bool StartsText(char type) {
  switch (type) {
    case '+':
    case '-':
    case '$':
    case '!':
    case '=':
    case '|':
    case '>':
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  Parser(std::string_view in, Expect expect) : in_(in), expect_(expect) {}

  // Only after kComplete is `out` a whole reply; the other two outcomes can leave a partly filled
  // tree in it.
  ParseResult Run(Reply& out) {
    ParseResult r;
    switch (Value(out, 0, true)) {
      case Step::kOK:
        r.status = ParseStatus::kComplete;
        r.used = pos_;
        break;
      case Step::kMore:
        r.status = ParseStatus::kIncomplete;
        r.want = want_ > in_.size() ? want_ : in_.size() + 1;
        break;
      case Step::kBad:
        r.status = ParseStatus::kMalformed;
        r.error = std::move(error_);
        break;
    }
    return r;
  }

 private:
  Step More(size_t want) {
    want_ = want;
    return Step::kMore;
  }

  Step Bad(std::string why) {
    error_ = std::move(why);
    return Step::kBad;
  }

  // The rest of the current line, up to CR LF; consumes the CR LF.
  Step Line(std::string_view& out) {
    std::string_view rest = in_.substr(pos_);
    // The window bounds the search. A line of exactly kMaxLine bytes still has its CR LF inside
    // it, so a full window without one is too long whatever arrives later.
    std::string_view window = rest.substr(0, kMaxLine + 2);
    size_t crlf = window.find("\r\n");
    if (crlf == std::string_view::npos) {
      if (window.size() == kMaxLine + 2) return Bad("line too long");
      return More(in_.size() + 1);
    }
    out = rest.substr(0, crlf);
    pos_ += crlf + 2;
    return Step::kOK;
  }

  // After kOK, `n` is at least 0, or -1 where `allowNull` is set. Callers must deal with -1 before
  // `n` is cast to size_t.
  Step Length(int64_t& n, bool allowNull) {
    std::string_view ln;
    if (Step s = Line(ln); s != Step::kOK) return s;
    auto parsed = text::ParseInt64(ln);
    if (!parsed) return Bad(fmt::format("invalid length {:?}", std::string(ln)));
    n = *parsed;
    if (n < -1 || (n == -1 && !allowNull)) return Bad(fmt::format("invalid length {}", n));
    return Step::kOK;
  }

  // The payload of a bulk, blob error or verbatim string of `n` bytes.
  Step Blob(int64_t n, std::string_view& out) {
    if (n > kMaxBulk) return Bad(fmt::format("string of {} bytes is too long", n));
    // For "$5\r\nhello\r\n" the header leaves pos_ at 4, so need is 4 + 5 + 2 = 11, the whole
    // reply.
    size_t need = pos_ + static_cast<size_t>(n) + 2;
    if (in_.size() < need) return More(need);
    if (in_.substr(need - 2, 2) != "\r\n") return Bad("string not ended by CR LF");
    out = in_.substr(pos_, static_cast<size_t>(n));
    pos_ = need;
    return Step::kOK;
  }

  // Takes `count` elements from the reply's budget, before any of them is
  // waited for or parsed.
  Step Spend(int64_t count, std::string_view what) {
    if (count > elementsLeft_) {
      return Bad(fmt::format("{} of {} elements exceeds the reply's budget of {}", what, count, kMaxElements));
    }
    elementsLeft_ -= count;
    return Step::kOK;
  }

  // The same for maps and attributes, announced in pairs; halving the budget
  // rather than doubling `pairs` keeps any announced count from overflowing.
  Step SpendPairs(int64_t pairs, std::string_view what) {
    // With 5 elements left, 5 / 2 allows 2 pairs; a third would need 6.
    if (pairs > elementsLeft_ / 2) {
      return Bad(fmt::format("{} of {} pairs exceeds the reply's budget of {} elements", what, pairs, kMaxElements));
    }
    elementsLeft_ -= pairs * 2;
    return Step::kOK;
  }

  // The count must have been charged to the budget first: that keeps it small enough for the
  // multiplication below not to overflow.
  Step Elements(Reply& out, int64_t count, int depth) {
    size_t atLeast = pos_ + static_cast<size_t>(count) * kMinElementBytes;
    if (in_.size() < atLeast) return More(atLeast);
    for (int64_t i = 0; i < count; i++) {
      out.elems.emplace_back();
      // The reference to the new element stays valid during the call, since the recursion grows
      // only that element's own vector.
      if (Step s = Value(out.elems.back(), depth + 1); s != Step::kOK) return s;
    }
    return Step::kOK;
  }

  // `top`: the reply itself, not an element of one (attributes ahead of it
  // do not count).
  Step Value(Reply& out, int depth, bool top = false) {
    if (depth > kMaxDepth) return Bad("replies nested too deeply");
    if (pos_ >= in_.size()) return More(pos_ + 1);
    char type = in_[pos_++];
    // Runs as soon as the type byte is there, before any length is read or waited for.
    if (top && expect_ == Expect::kText && !StartsText(type)) {
      return Bad(fmt::format("expected text, got reply type {:?}", type));
    }
    // Drops what an earlier parse left in the caller's Reply.
    out = Reply{};
    std::string_view ln;
    int64_t n = 0;
    switch (type) {
      case '+':
      case '-':
        if (Step s = Line(ln); s != Step::kOK) return s;
        out.type = type == '+' ? Type::kSimpleString : Type::kError;
        out.str.assign(ln);
        return Step::kOK;
      case ':': {
        if (Step s = Line(ln); s != Step::kOK) return s;
        auto parsed = text::ParseInt64(ln);
        if (!parsed) return Bad(fmt::format("invalid integer {:?}", std::string(ln)));
        out.integer = *parsed;
        out.type = Type::kInteger;
        return Step::kOK;
      }
      case '$':
      case '!':
        if (Step s = Length(n, type == '$'); s != Step::kOK) return s;
        if (n == -1) {
          out.type = Type::kNull;
          return Step::kOK;
        }
        if (Step s = Blob(n, ln); s != Step::kOK) return s;
        out.type = type == '$' ? Type::kBulkString : Type::kError;
        out.str.assign(ln);
        return Step::kOK;
      case '=':
        if (Step s = Length(n, false); s != Step::kOK) return s;
        if (Step s = Blob(n, ln); s != Step::kOK) return s;
        // In "txt:Some string" the format is bytes 0 to 2, the colon byte 3, and the text starts
        // at byte 4.
        if (ln.size() < 4 || ln[3] != ':') return Bad("verbatim string without its format");
        out.type = Type::kVerbatim;
        out.format.assign(ln.substr(0, 3));
        out.str.assign(ln.substr(4));
        return Step::kOK;
      case '*':
      case '~':
      case '>':
        if (Step s = Length(n, type == '*'); s != Step::kOK) return s;
        if (n == -1) {
          out.type = Type::kNull;
          return Step::kOK;
        }
        out.type = type == '*' ? Type::kArray : type == '~' ? Type::kSet : Type::kPush;
        if (Step s = Spend(n, "aggregate"); s != Step::kOK) return s;
        return Elements(out, n, depth);
      case '%':
        if (Step s = Length(n, false); s != Step::kOK) return s;
        out.type = Type::kMap;
        if (Step s = SpendPairs(n, "map"); s != Step::kOK) return s;
        return Elements(out, n * 2, depth);
      case '|': {
        // Attributes annotate the reply that follows; nothing here uses them.
        if (Step s = Length(n, false); s != Step::kOK) return s;
        if (Step s = SpendPairs(n, "attribute"); s != Step::kOK) return s;
        // Their size in bytes is not announced, so attributes have to be parsed to find where they
        // end; the result is thrown away.
        Reply attributes;
        if (Step s = Elements(attributes, n * 2, depth); s != Step::kOK) return s;
        // The added depth bounds a chain of attributes, which recurses here without passing
        // through Elements. Handing on `top` keeps the text expectation in force for the reply
        // behind them.
        return Value(out, depth + 1, top);
      }
      case '_':
        if (Step s = Line(ln); s != Step::kOK) return s;
        if (!ln.empty()) return Bad("null with a payload");
        out.type = Type::kNull;
        return Step::kOK;
      case '#':
        if (Step s = Line(ln); s != Step::kOK) return s;
        if (ln != "t" && ln != "f") return Bad(fmt::format("invalid boolean {:?}", std::string(ln)));
        out.type = Type::kBoolean;
        out.integer = ln == "t" ? 1 : 0;
        return Step::kOK;
      case ',': {
        if (Step s = Line(ln); s != Step::kOK) return s;
        auto [ptr, ec] = std::from_chars(ln.data(), ln.data() + ln.size(), out.number, std::chars_format::general);
        // The number must fill the line: "1.5x" stops from_chars early and is refused, as is a
        // value out of a double's range.
        if (ln.empty() || ec != std::errc() || ptr != ln.data() + ln.size()) {
          return Bad(fmt::format("invalid double {:?}", std::string(ln)));
        }
        out.type = Type::kDouble;
        out.str.assign(ln);
        return Step::kOK;
      }
      case '(': {
        if (Step s = Line(ln); s != Step::kOK) return s;
        std::string_view digits = ln;
        // The sign is dropped for the digit check only, and just once, so "+-1" fails; `ln` keeps
        // it for the result.
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        bool ok = !digits.empty();
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        if (!ok) return Bad(fmt::format("invalid big number {:?}", std::string(ln)));
        out.type = Type::kBigNumber;
        out.str.assign(ln);
        return Step::kOK;
      }
      default:
        return Bad(fmt::format("unexpected reply type byte {:?}", type));
    }
  }

  std::string_view in_;
  Expect expect_;
  size_t pos_ = 0;
  size_t want_ = 0;
  int64_t elementsLeft_ = kMaxElements;
  std::string error_;
};

}  // namespace

ParseResult Parse(std::string_view in, Reply& out, Expect expect) { return Parser(in, expect).Run(out); }

// Each argument goes out behind its byte count, so it may hold CR LF or be empty, which gives
// "$0\r\n\r\n". Existing contents of `out` are kept, so commands can be queued in one string.
void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (std::string_view a : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out.append(a);
    out.append("\r\n");
  }
}

}  // namespace zelvora::resp
