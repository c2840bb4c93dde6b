#include "internal/platform/text/mask.h"

#include <algorithm>
#include <utility>

#include "internal/platform/text/connection_secrets.h"

namespace zelvora::text {
namespace {

bool IsWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Replacements found in the text as given and applied in one pass at the
// end: a secret found again inside the masks already written ("x" in
// "xxxxx") would otherwise grow the text fivefold for every repeated secret,
// and a part already replaced is never matched again.
class Edits {
 public:
  explicit Edits(std::string_view text) : text_(text), taken_(text.size(), false) {}

  bool Free(size_t begin, size_t end) const {
    return std::find(taken_.begin() + static_cast<std::ptrdiff_t>(begin), taken_.begin() + static_cast<std::ptrdiff_t>(end),
                     true) == taken_.begin() + static_cast<std::ptrdiff_t>(end);
  }

  void Put(size_t begin, size_t end, std::string replacement) {
    std::fill(taken_.begin() + static_cast<std::ptrdiff_t>(begin), taken_.begin() + static_cast<std::ptrdiff_t>(end),
              true);
    edits_.push_back({begin, end, std::move(replacement)});
  }

  // Every free occurrence of `secret`; with `wordsOnly`, only those not
  // touching a letter or digit.
  void Mask(std::string_view secret, bool wordsOnly) {
    if (secret.empty()) return;
    for (size_t pos = 0; (pos = text_.find(secret, pos)) != std::string_view::npos;) {
      const size_t end = pos + secret.size();
      const bool whole = (pos == 0 || !IsWordChar(text_[pos - 1])) && (end == text_.size() || !IsWordChar(text_[end]));
      if (!Free(pos, end) || (wordsOnly && !whole)) {
        ++pos;
        continue;
      }
      Put(pos, end, std::string(kMasked));
      pos = end;
    }
  }

  std::string Apply() {
    if (edits_.empty()) return std::string(text_);
    std::sort(edits_.begin(), edits_.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    std::string out;
    size_t at = 0;
    for (const auto& e : edits_) {
      out.append(text_, at, e.begin - at);
      out += e.replacement;
      at = e.end;
    }
    out.append(text_, at, std::string_view::npos);
    return out;
  }

 private:
  struct Edit {
    size_t begin, end;
    std::string replacement;
  };
  std::string_view text_;
  std::vector<bool> taken_;
  std::vector<Edit> edits_;
};

struct Word {
  std::string text;
  bool wordsOnly;
};

void MaskAll(Edits& edits, std::vector<Word> words) {
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
    return a.text.size() != b.text.size() ? a.text.size() > b.text.size() : a.text < b.text;
  });
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0 && words[i].text == words[i - 1].text && words[i].wordsOnly == words[i - 1].wordsOnly) continue;
    edits.Mask(words[i].text, words[i].wordsOnly);
  }
}

std::string Shown(std::string_view connection, const std::vector<ConnectionSecret>& found) {
  std::vector<const ConnectionSecret*> spans;
  for (const auto& s : found) {
    if (s.end > s.begin) spans.push_back(&s);
  }
  std::sort(spans.begin(), spans.end(), [](const auto* a, const auto* b) { return a->begin < b->begin; });
  Edits edits(connection);
  size_t at = 0;
  for (size_t i = 0; i < spans.size();) {
    // Spans that overlap (user information that swallowed a setting, say)
    // are masked as one, wider region.
    size_t begin = spans[i]->begin, end = spans[i]->end;
    size_t j = i + 1;
    for (; j < spans.size() && spans[j]->begin < end; j++) end = std::max(end, spans[j]->end);
    begin = std::max(begin, at);
    const bool alone = j == i + 1;
    edits.Put(begin, std::max(begin, end),
              alone && spans[i]->kind == ConnectionSecret::Kind::kInline ? spans[i]->placeholder
                                                                          : std::string(kMasked));
    at = std::max(at, end);
    i = j;
  }
  // The password standing elsewhere in the string as a word of its own (a
  // user name equal to it, say) would show it all the same.
  std::vector<Word> words;
  for (const auto& s : found) {
    if (s.kind != ConnectionSecret::Kind::kPassword) continue;
    for (const auto& f : s.forms) words.push_back({f, true});
  }
  MaskAll(edits, std::move(words));
  return edits.Apply();
}

}  // namespace

std::vector<std::string> PasswordsIn(std::string_view connection) {
  std::vector<std::string> out;
  for (auto& s : FindConnectionSecrets(connection)) {
    if (s.kind == ConnectionSecret::Kind::kBareUser) continue;
    for (auto& f : s.forms) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> BareUserInfoIn(std::string_view connection) {
  std::vector<std::string> out;
  for (auto& s : FindConnectionSecrets(connection)) {
    if (s.kind != ConnectionSecret::Kind::kBareUser) continue;
    for (auto& f : s.forms) out.push_back(std::move(f));
  }
  return out;
}

std::string MaskConnection(std::string_view connection) { return Shown(connection, FindConnectionSecrets(connection)); }

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
  Edits edits(text);
  std::vector<Word> words;
  for (auto& s : secrets) {
    const bool wordsOnly = s.size() < kShortSecret;
    words.push_back({std::move(s), wordsOnly});
  }
  MaskAll(edits, std::move(words));
  return edits.Apply();
}

std::string MaskWords(std::string text, std::vector<std::string> words) {
  Edits edits(text);
  std::vector<Word> all;
  for (auto& w : words) all.push_back({std::move(w), true});
  MaskAll(edits, std::move(all));
  return edits.Apply();
}

std::string MaskPassword(std::string text, std::string_view connection) {
  const auto found = FindConnectionSecrets(connection);
  Edits edits(text);
  if (!connection.empty()) {
    if (std::string shown = Shown(connection, found); shown != connection) {
      for (size_t pos = 0; (pos = text.find(connection, pos)) != std::string::npos; pos += connection.size()) {
        edits.Put(pos, pos + connection.size(), shown);
      }
      // A parser that masked the string itself before quoting it left the
      // same text, which is shown as the whole string is.
      for (size_t pos = 0; (pos = text.find(shown, pos)) != std::string::npos; pos += shown.size()) {
        if (edits.Free(pos, pos + shown.size())) edits.Put(pos, pos + shown.size(), shown);
      }
    }
  }
  std::vector<Word> words;
  for (const auto& s : found) {
    const bool bare = s.kind == ConnectionSecret::Kind::kBareUser;
    for (const auto& f : s.forms) words.push_back({f, bare || f.size() < kShortSecret});
  }
  MaskAll(edits, std::move(words));
  return edits.Apply();
}

}  // namespace zelvora::text
