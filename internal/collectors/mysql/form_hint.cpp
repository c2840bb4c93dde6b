#include "internal/collectors/mysql/form_hint.h"

#include <fmt/format.h>

namespace zelvora::collectors::mysql {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// "scheme://", the scheme a letter and then letters, digits, "+", "-", ".".
bool StartsWithScheme(std::string_view s) {
  size_t end = s.find("://");
  if (end == std::string_view::npos || end == 0 || !Letter(s[0])) return false;
  for (char c : s.substr(0, end)) {
    if (!Letter(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "name=" opening the string, as key=value settings start: a name of
// letters, digits and "_" (the MySQL form has no "=" before its "/?").
bool StartsWithSetting(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (Letter(s[i]) || Digit(s[i]) || s[i] == '_')) i++;
  return i > 0 && i < s.size() && s[i] == '=';
}

// The network part as the parser reads it (after the last "@" left of the
// last "/") is a host name or address rather than a network name: it has no
// "(" and holds a ":" or a ".".
bool BareAddress(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view left = s.substr(0, slash);
  if (size_t at = left.rfind('@'); at != std::string_view::npos) left = left.substr(at + 1);
  if (left.empty() || left.find('(') != std::string_view::npos) return false;
  return left.find(':') != std::string_view::npos || left.find('.') != std::string_view::npos;
}

}  // namespace

std::string FormHint(std::string_view dsn) {
  if (StartsWithScheme(dsn)) return fmt::format("a MySQL connection string is not a URL: write {}", kExpectedForm);
  if (StartsWithSetting(dsn)) {
    return fmt::format("a MySQL connection string is not a list of settings: write {}", kExpectedForm);
  }
  if (BareAddress(dsn)) return fmt::format("the host and port go inside tcp(): write {}", kExpectedForm);
  return {};
}

}  // namespace zelvora::collectors::mysql
