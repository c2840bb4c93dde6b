/*
 * Builds JSON text by appending to one string, with a single flag deciding where commas go. A
 * value method calls Separate, appends its text and sets the flag; Key and the Begin methods clear
 * it, so what follows a colon or an opening bracket gets no comma. Strings pass through
 * AppendQuoted. Doubles pass through FormatFloat, which takes the shortest digits from to_chars
 * and has Layout rearrange them.
 */
#include "internal/platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/platform/text/number.h"
#include "internal/platform/text/utf8.h"

namespace zelvora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Lays out to_chars' scientific form ("-d.ddde+XX") in the notation JSON
// readers and the collection server expect.
std::string Layout(std::string_view sci) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // to_chars writes the exponent as a sign and at least two digits.
  auto exp = static_cast<int>(text::ParseInt64(sci.substr(e + 1)).value_or(0));
  bool magnitudeIsZero = digits == "0";
  // The value is d.ddd times ten to exp, so exp + 1 digits belong before the point. Below -6 or
  // from 21 up, the exponent form is kept.
  bool plain = magnitudeIsZero || (exp >= -6 && exp < 21);
  if (plain) {
    if (exp < 0) {
      out += "0.";
      // For 1.2345e-06 exp is -6, so five zeros go in before the digits: 0.0000012345.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits;
      // Too few digits to reach the point, so zeros fill up: 1e+20 has one digit and gets twenty
      // zeros.
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      // For 2.7315e+02 the first three of the digits 27315 go before the point, giving 273.15.
      out.append(digits, 0, static_cast<size_t>(exp) + 1);
      out += '.';
      out.append(digits, static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  // Going through an int drops to_chars' leading zero, so e-07 becomes e-7. The sign is already
  // written.
  out += std::to_string(std::abs(exp));
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = text::DecodeUTF8(s.substr(i)).width;
      // Width 0 marks an invalid sequence. Only one byte is skipped, so a valid character right
      // after a bad byte is still found.
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // Escaped so a payload can never close a <script> block or start an
      // entity if a server echoes it into a page.
      case '<':
      case '>':
      case '&': AppendEscapedByte(out, c); break;
      default:
        if (c < 0x20) {
          AppendEscapedByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

Result<std::string> FormatFloat(double v) {
  if (std::isnan(v)) return Err("json: unsupported value: NaN");
  if (std::isinf(v)) return Errf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  // Shortest round-trip digits need at most 17 significant digits, a sign,
  // a point and a four-character exponent.
  char buf[32];
  // Without a precision argument to_chars gives the shortest digits that read back exactly. It
  // writes no terminating NUL, so the length comes from end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return Errf("json: cannot format {}", v);
  return Layout(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void Writer::Separate() {
  if (needComma_) out_ += ',';
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  needComma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  // The closed object is itself an element of whatever encloses it. That is why one flag is enough
  // and no stack of nesting levels is kept.
  needComma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  needComma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name);
  out_ += ':';
  needComma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  needComma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  needComma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  needComma_ = true;
}

Status Writer::Float(double v) {
  // Formatted before Separate, so a refused value leaves neither a comma nor text behind.
  auto text = FormatFloat(v);
  ZELVORA_TRY(text);
  Separate();
  out_ += *text;
  needComma_ = true;
  return {};
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  needComma_ = true;
}

void Writer::StringMember(std::string_view key, std::string_view s) {
  Key(key);
  String(s);
}

void Writer::UintMember(std::string_view key, uint64_t v) {
  Key(key);
  Uint(v);
}

void Writer::IntMember(std::string_view key, int64_t v) {
  Key(key);
  Int(v);
}

void Writer::BoolMember(std::string_view key, bool v) {
  Key(key);
  Bool(v);
}

void Writer::TextOrNullMember(std::string_view key, std::string_view s) {
  Key(key);
  if (s.empty()) {
    Null();
  } else {
    String(s);
  }
}

}  // namespace zelvora::json
