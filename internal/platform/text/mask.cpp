#include "internal/platform/text/mask.h"

#include <algorithm>

#include "internal/platform/text/percent.h"

namespace zelvora::text {
namespace {

void addWithDecoded(std::vector<std::string>& out, std::string_view raw) {
  if (raw.empty()) return;
  out.emplace_back(raw);
  if (auto decoded = PercentDecode(raw); decoded && !decoded->empty() && *decoded != raw) out.push_back(*decoded);
  if (auto decoded = PercentDecode(raw, true); decoded && !decoded->empty() && *decoded != raw) {
    out.push_back(*decoded);
  }
}

void addUserInfoPassword(std::vector<std::string>& out, std::string_view userinfo) {
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  addWithDecoded(out, userinfo.substr(colon + 1));
}

// Values of "password=..." settings, ended by "&", ";" or a blank; a quoted
// key/value value ends at its closing quote.
void addPasswordSettings(std::vector<std::string>& out, std::string_view s) {
  constexpr std::string_view key = "password=";
  for (size_t pos = 0; (pos = s.find(key, pos)) != std::string_view::npos; pos += key.size()) {
    size_t start = pos + key.size();
    if (start < s.size() && s[start] == '\'') {
      size_t end = s.find('\'', start + 1);
      addWithDecoded(out, s.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
      continue;
    }
    size_t end = s.find_first_of("&; \t", start);
    addWithDecoded(out, s.substr(start, end == std::string_view::npos ? end : end - start));
  }
}

}  // namespace

std::vector<std::string> PasswordsIn(std::string_view connection) {
  std::vector<std::string> out;
  std::string_view rest = connection;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  auto last = rest.rfind('@');
  if (last != std::string_view::npos) {
    addUserInfoPassword(out, rest.substr(0, last));
    auto first = rest.find('@');
    if (first != last) addUserInfoPassword(out, rest.substr(0, first));
  }
  addPasswordSettings(out, connection);
  return out;
}

std::string MaskSecrets(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
      text.replace(pos, secret.size(), kMasked);
      pos += kMasked.size();
    }
  }
  return text;
}

std::string MaskPassword(std::string text, std::string_view connection) {
  return MaskSecrets(std::move(text), PasswordsIn(connection));
}

}  // namespace zelvora::text
