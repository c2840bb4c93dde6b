#include "internal/config/env_file.h"

#include <fmt/format.h>

#include "internal/platform/text/quote.h"
#include "internal/platform/text/utf8.h"

namespace zelvora::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsLineEnd(char c) { return c == '\n'; }

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto c = text::DecodeUTF8(s);
    if (c.width == 0) return false;
    s.remove_prefix(c.width);
  }
  return true;
}

// How much of a malformed name a note shows: enough to find the line.
constexpr size_t kShownNameLimit = 32;

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A malformed name as a note shows it: a shell's "export " prefix, then the
// name's first run of name characters, never what follows it. A typo before
// the "=" ("ZELVORA_API_TOKEN: tok3n...=x") puts the value into the name, so
// whatever stands after a ":", a blank or any other stray character may be
// the secret itself; an ellipsis marks that something was left out.
std::string ShownName(std::string_view key) {
  std::string out;
  std::string_view rest = key;
  if (constexpr std::string_view kExport = "export"; rest.substr(0, kExport.size()) == kExport &&
                                                       rest.size() > kExport.size() && IsBlank(rest[kExport.size()])) {
    size_t blanks = kExport.size();
    while (blanks < rest.size() && IsBlank(rest[blanks])) ++blanks;
    out = rest.substr(0, blanks);
    rest.remove_prefix(blanks);
  }
  size_t run = 0;
  while (run < rest.size() && run < kShownNameLimit && IsNameChar(rest[run])) ++run;
  out += rest.substr(0, run);
  if (run < rest.size()) out += "\u2026";
  return out;
}

// The characters a backslash escapes inside double quotes, as in a shell.
bool EscapedInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '`' || c == '$'; }

class Parser {
 public:
  EnvFile Run(std::string_view text) {
    for (char c : text) Step(c);
    Finish();
    return std::move(out_);
  }

 private:
  enum class State { kPreKey, kKey, kComment, kPreValue, kValue, kValueEscape, kSingle, kDouble, kDoubleEscape };

  void Step(char c) {
    switch (state_) {
      case State::kPreKey:
        if (IsLineEnd(c)) {
          line_++;
        } else if (c == '#' || c == ';') {
          state_ = State::kComment;
        } else if (!IsBlank(c)) {
          state_ = State::kKey;
          keyLine_ = line_;
          key_.clear();
          Step(c);
        }
        return;
      case State::kComment:
        if (IsLineEnd(c)) {
          state_ = State::kPreKey;
          line_++;
        }
        return;
      case State::kKey:
        if (IsLineEnd(c)) {
          // A line without "=" sets nothing.
          state_ = State::kPreKey;
          line_++;
        } else if (c == '=') {
          state_ = State::kPreValue;
          value_.clear();
          valueEnd_ = 0;
        } else {
          key_ += c;
        }
        return;
      case State::kPreValue:
        if (IsLineEnd(c)) {
          Push();
          state_ = State::kPreKey;
          line_++;
        } else if (c == '\'') {
          state_ = State::kSingle;
        } else if (c == '"') {
          state_ = State::kDouble;
        } else if (c == '\\') {
          state_ = State::kValueEscape;
        } else if (!IsBlank(c)) {
          Keep(c);
          state_ = State::kValue;
        }
        return;
      case State::kValue:
        if (IsLineEnd(c)) {
          Push();
          state_ = State::kPreKey;
          line_++;
        } else if (c == '\\') {
          state_ = State::kValueEscape;
        } else if (IsBlank(c)) {
          value_ += c;  // kept only when more than blanks follow
        } else {
          Keep(c);
        }
        return;
      case State::kValueEscape:
        // An escaped line end joins the next line; anything else is kept as it is.
        if (IsLineEnd(c)) {
          line_++;
        } else {
          Keep(c);
        }
        state_ = State::kValue;
        return;
      case State::kSingle:
        if (c == '\'') {
          state_ = State::kPreValue;
        } else {
          if (IsLineEnd(c)) line_++;
          Keep(c);
        }
        return;
      case State::kDouble:
        if (c == '"') {
          state_ = State::kPreValue;
        } else if (c == '\\') {
          state_ = State::kDoubleEscape;
        } else {
          if (IsLineEnd(c)) line_++;
          Keep(c);
        }
        return;
      case State::kDoubleEscape:
        state_ = State::kDouble;
        if (IsLineEnd(c)) {
          line_++;
          return;
        }
        if (!EscapedInDoubleQuotes(c)) Keep('\\');
        Keep(c);
        return;
    }
  }

  void Finish() {
    switch (state_) {
      case State::kSingle:
      case State::kDouble:
      case State::kDoubleEscape:
        out_.notes.push_back(
            fmt::format("line {}: the quote opened here is not closed: the value runs to the end of the file", keyLine_));
        Push();
        return;
      case State::kPreValue:
      case State::kValue:
      case State::kValueEscape:
        Push();
        return;
      default:
        return;
    }
  }

  // A character that ends any trailing blanks run: they belong to the value.
  void Keep(char c) {
    value_ += c;
    valueEnd_ = value_.size();
  }

  void Push() {
    std::string_view key(key_);
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    value_.resize(valueEnd_);
    if (!ValidName(key)) {
      out_.notes.push_back(fmt::format("line {}: invalid variable name {}: ignored", keyLine_, text::Quote(ShownName(key))));
      return;
    }
    if (!ValidUTF8(value_)) {
      out_.notes.push_back(fmt::format("line {}: the value of {} is not UTF-8: ignored", keyLine_, key));
      return;
    }
    out_.assignments.push_back({std::string(key), value_});
  }

  EnvFile out_;
  State state_ = State::kPreKey;
  size_t line_ = 1;
  size_t keyLine_ = 1;
  std::string key_;
  std::string value_;
  size_t valueEnd_ = 0;  // value_'s length without trailing unquoted blanks
};

}  // namespace

Result<EnvFile> ParseEnvFile(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    size_t line = 1;
    for (size_t i = 0; i < nul; i++) line += text[i] == '\n' ? 1 : 0;
    return Errf("line {}: a NUL byte: not a text file", line);
  }
  return Parser().Run(text);
}

}  // namespace zelvora::config
