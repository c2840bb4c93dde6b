// The shared text helpers. The first byte picks one:
//   0: Quote, which must read back to the same bytes, in one line of valid
//      UTF-8 with no control character;
//   1: PercentDecode, in both modes, which must shrink by two bytes per
//      escape and keep every other byte (or turn "+" into a blank);
//   2: ParseUint64, ParseFloat and the field splitters;
//   3: ParseDuration, whose sign must follow the text's;
//   4: password masking: the rest is a text, and after its first NUL a
//      connection string, and no password found in the string may survive
//      masking (unless it holds an "x", which the mask itself is made of).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/text/duration.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/number.h"
#include "internal/platform/text/percent.h"
#include "internal/platform/text/quote.h"

namespace {

namespace text = zelvora::text;
using zelvora::fuzz::Check;

// Reads exactly the first digits characters of s and ignores what follows them. "1b" read as two
// digits gives 1 * 16 + 11 = 27. Eight digits, the longest run Unquote asks for, just fill the 32
// bits.
std::optional<uint32_t> HexRun(std::string_view s, size_t digits) {
  if (s.size() < digits) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;  // lower case only
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Puts six low bits in each continuation byte, so 0xE9 becomes C3 A9. It checks no range itself:
// Unquote refuses surrogates and values above 0x10FFFF before calling.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads Quote's output back; nullopt when it is not of that form.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test matters for a lone quote mark, which is both front and back and would make
  // size() - 2 wrap around.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    // A backslash with nothing behind it, which is what remains of a text whose closing quote was
    // itself escaped.
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        auto v = HexRun(q.substr(i), digits);
        if (!v) return std::nullopt;
        i += digits;
        if (e == 'x') {
          // An x escape stands for one raw byte, so xff gives FF, while u00ff is a code point and
          // gives the two bytes C3 BF. That lets bytes that are not valid UTF-8 come back
          // unchanged.
          out += static_cast<char>(*v);
        } else {
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
          AppendUTF8(out, *v);
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. It refuses overlong forms: C0
    // 80 decodes to 0, below the 0x80 that two bytes must reach.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void CheckQuote(std::string_view s) {
  std::string q = text::Quote(s);
  Check(ValidUTF8(q), "quoted text is valid UTF-8: " + q);
  for (char c : q) {
    auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && b != 0x7F, "quoted text holds no control character: " + q);
  }
  auto back = Unquote(q);
  Check(back.has_value(), "quoted text has the documented form: " + q);
  Check(*back == s, "quoted text reads back to the same bytes: " + q);
}

// Walks the input with i and the output with j; an escape moves i by three and j by one. With plus
// set, "a%41+b" has six bytes and one escape, so four bytes must come out, the third a blank. The
// value decoded from an escape is not compared.
void CheckPercent(std::string_view s) {
  for (bool plus : {false, true}) {
    auto d = text::PercentDecode(s, plus);
    if (!d) continue;
    size_t escapes = 0;
    size_t j = 0;
    for (size_t i = 0; i < s.size(); i++, j++) {
      Check(j < d->size(), "decoding never grows the text");
      if (s[i] == '%') {
        escapes++;
        i += 2;
        continue;
      }
      char want = plus && s[i] == '+' ? ' ' : s[i];
      Check((*d)[j] == want, "bytes outside escapes are kept");
    }
    Check(d->size() == s.size() - 2 * escapes, "each escape becomes one byte");
  }
}

void CheckNumbers(std::string_view s) {
  if (auto v = text::ParseUint64(s)) {
    // Drops leading zeros, which to_string never prints: "007" is compared as "7". For "000" the
    // search finds nothing and min falls back to the last index, leaving "0".
    std::string_view digits = s.substr(std::min(s.find_first_not_of('0'), s.size() - 1));
    Check(std::to_string(*v) == digits, "an integer reads as its digits");
  } else {
    // The largest 19-digit number is below 2^64, so it must read. Twenty digits may or may not
    // fit, so a refusal there proves nothing.
    bool allDigits = !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
    Check(!allDigits, "up to 19 digits always read");
  }
  if (auto f = text::ParseFloat(s)) Check(std::isfinite(*f), "floats are finite");

  std::string_view rest = s;
  size_t fields = 0;
  for (std::string_view f = text::NextField(rest); !f.empty(); f = text::NextField(rest)) {
    fields++;
    for (char c : f) Check(!text::IsSpace(c), "fields hold no white space");
  }
  std::string_view first[3];
  // The array holds three fields, yet the count must match the full one, so five fields must be
  // reported as 5.
  Check(text::SplitFields(s, first) == fields, "both splitters count the same fields");
}

void CheckDuration(std::string_view s) {
  auto d = text::ParseDuration(s);
  if (!d) {
    Check(!d.error().message.empty(), "a failure carries a message");
    return;
  }
  if (!s.empty() && s.front() == '-') {
    // Zero passes on both branches, since "-0" has no sign left once it is a count.
    Check(d->count() <= 0, "a negative text is not positive");
  } else {
    Check(d->count() >= 0, "a text without a minus is not negative");
  }
}

void CheckMask(std::string_view s) {
  size_t nul = s.find('\0');
  std::string_view connection = nul == std::string_view::npos ? s : s.substr(nul + 1);
  std::string masked = text::MaskPassword(std::string(s), connection);
  // A copy of the whole string is shown as MaskConnection shows it, which
  // keeps a user name that merely contains the password; a short secret is
  // masked only where it stands as a word. Each part of the text between
  // such copies is searched on its own, so that no secret is spelt across a
  // copy's edge by the search itself.
  const std::string shown = text::MaskConnection(connection);
  std::vector<std::string_view> parts;
  std::string_view rest = masked;
  for (size_t pos; !shown.empty() && (pos = rest.find(shown)) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, pos));
    rest.remove_prefix(pos + shown.size());
  }
  parts.push_back(rest);
  for (const auto& secret : text::PasswordsIn(connection)) {
    if (secret.size() < text::kShortSecret || secret.find('x') != std::string::npos) continue;
    for (std::string_view part : parts) {
      Check(part.find(secret) == std::string_view::npos, "no password survives masking: " + secret);
    }
  }
}

}  // namespace

// The remainder spreads all byte values over the five checks: 7 % 5 is 2, so that input goes to
// CheckNumbers. An empty input has no byte to choose with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = zelvora::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: CheckQuote(rest); break;
    case 1: CheckPercent(rest); break;
    case 2: CheckNumbers(rest); break;
    case 3: CheckDuration(rest); break;
    default: CheckMask(rest); break;
  }
  return 0;
}
