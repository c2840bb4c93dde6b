#include "internal/platform/text/mask.h"

#include <algorithm>

#include "internal/platform/text/percent.h"

namespace zelvora::text {
namespace {

void AddWithDecoded(std::vector<std::string>& out, std::string_view raw) {
  if (raw.empty()) return;
  out.emplace_back(raw);
  if (auto decoded = PercentDecode(raw); decoded && !decoded->empty() && *decoded != raw) out.push_back(*decoded);
  if (auto decoded = PercentDecode(raw, true); decoded && !decoded->empty() && *decoded != raw) {
    out.push_back(*decoded);
  }
}

// The user information of a connection string: before the last "@", and
// before the first "@" when these differ (a client may split at either).
std::vector<std::string_view> UserInfos(std::string_view connection) {
  std::string_view rest = connection;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  std::vector<std::string_view> out;
  auto last = rest.rfind('@');
  if (last == std::string_view::npos) return out;
  out.push_back(rest.substr(0, last));
  if (auto first = rest.find('@'); first != last) out.push_back(rest.substr(0, first));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Values of "password" settings: "password=..." in a query, ended by "&",
// ";" or a blank, and "password = ..." in a key/value string, where blanks
// may surround "=" and a quoted value ends at its closing quote, with "\"
// escaping the next character. A quoted value is added as written and
// unescaped.
void AddPasswordSettings(std::vector<std::string>& out, std::string_view s) {
  constexpr std::string_view key = "password";
  for (size_t pos = 0; (pos = s.find(key, pos)) != std::string_view::npos;) {
    size_t at = pos + key.size();
    pos = at;
    while (at < s.size() && IsSpace(s[at])) ++at;
    if (at >= s.size() || s[at] != '=') continue;
    ++at;
    while (at < s.size() && IsSpace(s[at])) ++at;
    if (at < s.size() && s[at] == '\'') {
      std::string unescaped;
      size_t end = at + 1;
      for (; end < s.size() && s[end] != '\''; ++end) {
        if (s[end] == '\\' && end + 1 < s.size()) ++end;
        unescaped += s[end];
      }
      AddWithDecoded(out, s.substr(at + 1, end - at - 1));
      if (!unescaped.empty()) out.push_back(std::move(unescaped));
      continue;
    }
    size_t end = s.find_first_of("&; \t\r\n", at);
    AddWithDecoded(out, s.substr(at, end == std::string_view::npos ? end : end - at));
  }
}

bool IsWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> PasswordsIn(std::string_view connection) {
  std::vector<std::string> out;
  for (std::string_view info : UserInfos(connection)) {
    if (auto colon = info.find(':'); colon != std::string_view::npos) AddWithDecoded(out, info.substr(colon + 1));
  }
  // "user:password/db" without its "@": the credentials end up where the
  // network name belongs, and a parser quotes them as such.
  auto slash = connection.rfind('/');
  if (slash != std::string_view::npos && connection.find("://") == std::string_view::npos &&
      connection.find('@') == std::string_view::npos) {
    std::string_view left = connection.substr(0, slash);
    if (left.find_first_of("(= \t") == std::string_view::npos) {
      if (auto colon = left.find(':'); colon != std::string_view::npos) AddWithDecoded(out, left.substr(colon + 1));
    }
  }
  AddPasswordSettings(out, connection);
  return out;
}

std::vector<std::string> BareUserInfoIn(std::string_view connection) {
  std::vector<std::string> out;
  for (std::string_view info : UserInfos(connection)) {
    if (info.find(':') == std::string_view::npos) AddWithDecoded(out, info);
  }
  return out;
}

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
  // Matches are found in the text as given, longest secrets first, and
  // replaced in one pass at the end: a secret found again inside the masks
  // already written ("x" in "xxxxx") would otherwise grow the text fivefold
  // for every repeated secret.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  std::vector<bool> taken(text.size(), false);
  std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) of each match kept
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
      const size_t end = pos + secret.size();
      if (std::find(taken.begin() + pos, taken.begin() + end, true) != taken.begin() + end) {
        ++pos;  // overlaps a longer secret's match
        continue;
      }
      std::fill(taken.begin() + pos, taken.begin() + end, true);
      spans.emplace_back(pos, end);
      pos = end;
    }
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text, at, begin - at);
    out.append(kMasked);
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string MaskWords(std::string text, std::vector<std::string> words) {
  std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& word : words) {
    if (word.empty()) continue;
    for (size_t pos = 0; (pos = text.find(word, pos)) != std::string::npos;) {
      size_t end = pos + word.size();
      bool whole = (pos == 0 || !IsWordChar(text[pos - 1])) && (end == text.size() || !IsWordChar(text[end]));
      if (!whole) {
        ++pos;
        continue;
      }
      text.replace(pos, word.size(), kMasked);
      pos += kMasked.size();
    }
  }
  return text;
}

std::string MaskPassword(std::string text, std::string_view connection) {
  return MaskWords(MaskSecrets(std::move(text), PasswordsIn(connection)), BareUserInfoIn(connection));
}

}  // namespace zelvora::text
