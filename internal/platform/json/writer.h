// Compact JSON output for the payloads and files zelvora writes. Strings are
// escaped so the result is safe to embed in HTML ("<", ">", "&" as \u00XX) and
// is always valid UTF-8; numbers use the shortest text that reads back to the
// same double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::json {

// Appends `s` as a JSON string literal, quotes included. Invalid UTF-8 bytes
// are written as \ufffd, one per byte.
void AppendQuoted(std::string& out, std::string_view s);

// The shortest decimal text of `v` that parses back to the same bits: plain
// notation for 0 and for 1e-6 <= |v| < 1e21, otherwise d.ddde±X. Whole numbers
// carry no ".0". Negative zero is written "-0" so that it, too, reads back to
// the same bits. Fails for NaN and infinities, which JSON cannot carry.
[[nodiscard]] Result<std::string> FormatFloat(double v);

// Builds one compact JSON document, placing the commas and colons itself.
// The caller keeps the nesting balanced and writes a value after every Key.
// After Float fails the document is unusable and should be dropped.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  [[nodiscard]] Status Float(double v);
  void Bool(bool v);
  void Null();

  // One object member, Key(key) and its value, in a single call.
  void StringMember(std::string_view key, std::string_view s);
  void UintMember(std::string_view key, uint64_t v);
  void IntMember(std::string_view key, int64_t v);
  void BoolMember(std::string_view key, bool v);
  // For a text where empty means "none": a reader sees null, not "".
  void TextOrNullMember(std::string_view key, std::string_view s);

  [[nodiscard]] const std::string& View() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  // Writes the comma owed to the previous element, if any.
  void Separate();

  std::string out_;
  // True after a complete element, until the next Begin* or Key.
  bool needComma_ = false;
};

}  // namespace zelvora::json
