#include "internal/platform/text/connection_secrets.h"

#include <array>
#include <cstdio>

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/percent.h"

namespace zelvora::text {
namespace {

using Kind = ConnectionSecret::Kind;
constexpr auto npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void AddForms(std::vector<std::string>& out, std::string_view raw) {
  if (raw.empty()) return;
  out.emplace_back(raw);
  for (bool plus : {false, true}) {
    if (auto decoded = PercentDecode(raw, plus); decoded && !decoded->empty() && *decoded != raw) {
      out.push_back(std::move(*decoded));
    }
  }
}

// A URL parser meeting an unescaped "/", "?" or "#" in a password takes what
// stands before it for the host or port and what follows for the path, query
// or fragment, and may quote either: every piece between those characters,
// and every run of pieces from either end, is a form of the password.
// Generated passwords hold a few such characters; past kMostCuts the rest
// stays inside the last piece, so a hostile string cannot make the forms
// grow with the square of its length.
void AddPieces(std::vector<std::string>& out, std::string_view password) {
  constexpr size_t kMostCuts = 16;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < password.size() && cuts.size() < kMostCuts; i++) {
    if (password[i] == '/' || password[i] == '?' || password[i] == '#') cuts.push_back(i);
  }
  size_t from = 0;
  for (size_t cut : cuts) {
    AddForms(out, password.substr(0, cut));
    AddForms(out, password.substr(cut + 1));
    AddForms(out, password.substr(from, cut - from));
    from = cut + 1;
  }
  if (!cuts.empty()) AddForms(out, password.substr(from));
}

// The user information: before the last "@" after the scheme; a client that
// splits at the first "@" instead sees a shorter password, added as a form.
void AddUserInfo(std::vector<ConnectionSecret>& out, std::string_view c) {
  size_t base = 0;
  if (auto scheme = c.find("://"); scheme != npos) base = scheme + 3;
  const std::string_view rest = c.substr(base);
  const size_t last = rest.rfind('@');
  if (last == npos) return;
  const size_t first = rest.find('@');
  const std::string_view info = rest.substr(0, last);
  ConnectionSecret s;
  if (auto colon = info.find(':'); colon != npos) {
    s.kind = Kind::kPassword;
    s.begin = base + colon + 1;
    s.end = base + last;
    AddForms(s.forms, info.substr(colon + 1));
    AddPieces(s.forms, info.substr(colon + 1));
  } else {
    s.kind = Kind::kBareUser;
    s.begin = base;
    s.end = base + last;
    AddForms(s.forms, info);
  }
  out.push_back(std::move(s));
  if (first == last) return;
  const std::string_view shorter = rest.substr(0, first);
  ConnectionSecret f;
  if (auto colon = shorter.find(':'); colon != npos) {
    AddForms(f.forms, shorter.substr(colon + 1));
  } else {
    f.kind = Kind::kBareUser;
    AddForms(f.forms, shorter);
  }
  out.push_back(std::move(f));
}

// A MySQL DSN without its "@": "user:password/db" puts the credentials where
// the network name belongs, and "user:passwordtcp(host)/" glues the password
// to it; the dialer then quotes that network name.
void AddLostCredentials(std::vector<ConnectionSecret>& out, std::string_view c) {
  if (c.find("://") != npos || c.find('@') != npos) return;
  const size_t slash = c.rfind('/');
  if (slash == npos) return;
  std::string_view left = c.substr(0, slash);
  if (auto paren = left.find('('); paren != npos) left = left.substr(0, paren);
  if (left.find_first_of("= \t") != npos) return;
  const size_t colon = left.find(':');
  if (colon == npos) return;
  ConnectionSecret s;
  s.begin = colon + 1;
  s.end = left.size();
  AddForms(s.forms, left.substr(colon + 1));
  if (!s.forms.empty()) out.push_back(std::move(s));
}

enum class Setting { kOther, kSecret, kMaybeInline, kProperties, kInlineSwitch };

Setting Classify(std::string_view key) {
  std::string name = ToLowerASCII(PercentDecode(key, true).value_or(std::string(key)));
  static constexpr std::array<std::string_view, 6> kSecrets = {
      "password", "passwd", "pwd", "sslpassword", "tlscertificatekeyfilepassword", "sslclientcertificatekeypassword"};
  for (auto s : kSecrets) {
    if (name == s) return Setting::kSecret;
  }
  if (name == "sslkey" || name == "sslcert" || name == "sslrootcert") return Setting::kMaybeInline;
  if (name == "authmechanismproperties") return Setting::kProperties;
  if (name == "sslinline") return Setting::kInlineSwitch;
  return Setting::kOther;
}

bool EndsKey(char c) { return IsSpace(c) || c == '&' || c == ';' || c == '?' || c == '\'' || c == '"' || c == '='; }

struct Value {
  size_t begin = 0, end = 0;  // the value's text, inside its quotes when quoted
  std::string unescaped;      // backslash escapes undone (key/value form)
  bool escaped = false;
};

// A value from just after its "=": quoted to the closing quote, with "\"
// taking the next character; unquoted to the next blank, and in a query
// also to "&" or ";".
Value ReadValue(std::string_view s, size_t at, bool query) {
  while (at < s.size() && IsSpace(s[at])) ++at;
  Value v;
  const bool quoted = at < s.size() && s[at] == '\'';
  if (quoted) ++at;
  v.begin = at;
  size_t end = at;
  for (; end < s.size(); ++end) {
    const char c = s[end];
    if (quoted ? c == '\'' : (IsSpace(c) || (query && (c == '&' || c == ';')))) break;
    if (c == '\\' && !query && end + 1 < s.size()) {
      v.escaped = true;
      ++end;
    }
    v.unescaped += s[end];
  }
  v.end = end;
  return v;
}

std::string SizeText(size_t bytes) {
  char buf[32];
  if (bytes < 1000) {
    std::snprintf(buf, sizeof buf, "%zu B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(bytes) / 1000.0);
  }
  return buf;
}

std::string Placeholder(std::string_view pem) {
  std::string_view what = "inline text";
  if (auto begin = pem.find("-----BEGIN "); begin != npos) {
    std::string_view label = pem.substr(begin + 11, pem.find("-----", begin + 11) - (begin + 11));
    if (label.find("PRIVATE KEY") != npos) {
      what = "private key";
    } else if (label.find("CERTIFICATE") != npos) {
      what = "certificate";
    }
  }
  std::string out(1, '<');
  out += what;
  out += ", ";
  out += SizeText(pem.size());
  out += '>';
  return out;
}

void AddSettings(std::vector<ConnectionSecret>& out, std::string_view s) {
  const size_t question = s.find('?');
  const bool url = s.find("://") != npos;
  struct Candidate {
    Value value;
    std::string decoded;
  };
  std::vector<Candidate> inlineCandidates;
  bool inlineOn = false;
  for (size_t eq = s.find('='); eq != npos; eq = s.find('=', eq + 1)) {
    size_t keyEnd = eq;
    while (keyEnd > 0 && IsSpace(s[keyEnd - 1])) --keyEnd;
    size_t keyBegin = keyEnd;
    while (keyBegin > 0 && !EndsKey(s[keyBegin - 1])) --keyBegin;
    if (keyBegin == keyEnd) continue;
    const Setting setting = Classify(s.substr(keyBegin, keyEnd - keyBegin));
    if (setting == Setting::kOther) continue;
    const bool query = url || (question != npos && question < keyBegin);
    Value v = ReadValue(s, eq + 1, query);
    const std::string_view raw = s.substr(v.begin, v.end - v.begin);
    std::string decoded = query ? PercentDecode(raw, true).value_or(std::string(raw)) : v.unescaped;
    switch (setting) {
      case Setting::kInlineSwitch:
        inlineOn = inlineOn || EqualFoldASCII(decoded, "true");
        break;
      case Setting::kMaybeInline:
        inlineCandidates.push_back({std::move(v), std::move(decoded)});
        break;
      case Setting::kSecret: {
        ConnectionSecret secret{Kind::kPassword, v.begin, v.end, {}, {}};
        AddForms(secret.forms, raw);
        if (v.escaped && !v.unescaped.empty()) secret.forms.push_back(v.unescaped);
        if (!secret.forms.empty()) out.push_back(std::move(secret));
        break;
      }
      case Setting::kProperties: {
        // NAME:value,NAME:value; the names say what the values are, the
        // values (a session token among them) stay hidden.
        for (size_t item = v.begin; item < v.end;) {
          size_t itemEnd = s.find(',', item);
          if (itemEnd == npos || itemEnd > v.end) itemEnd = v.end;
          const std::string_view text = s.substr(item, itemEnd - item);
          size_t colon = text.find(':');
          size_t skip = 1;
          if (colon == npos) {
            colon = ToLowerASCII(text).find("%3a");
            skip = 3;
          }
          if (colon != npos) {
            ConnectionSecret secret{Kind::kPassword, item + colon + skip, itemEnd, {}, {}};
            AddForms(secret.forms, text.substr(colon + skip));
            if (!secret.forms.empty()) out.push_back(std::move(secret));
          }
          item = itemEnd + 1;
        }
        ConnectionSecret decodedForms;
        for (std::string_view rest = decoded; !rest.empty();) {
          const size_t comma = rest.find(',');
          const std::string_view item = rest.substr(0, comma);
          if (auto colon = item.find(':'); colon != npos) AddForms(decodedForms.forms, item.substr(colon + 1));
          if (comma == npos) break;
          rest.remove_prefix(comma + 1);
        }
        if (!decodedForms.forms.empty()) out.push_back(std::move(decodedForms));
        break;
      }
      case Setting::kOther:
        break;
    }
  }
  for (auto& [v, decoded] : inlineCandidates) {
    if (!inlineOn && decoded.find("-----BEGIN") == npos) continue;  // a file name
    ConnectionSecret secret{Kind::kInline, v.begin, v.end, {}, Placeholder(decoded)};
    AddForms(secret.forms, s.substr(v.begin, v.end - v.begin));
    if (v.escaped && !v.unescaped.empty()) secret.forms.push_back(v.unescaped);
    if (decoded != v.unescaped && !decoded.empty()) secret.forms.push_back(decoded);
    // A client quoting one line of the text (the one it could not read)
    // must not show it either; the armour lines carry nothing secret.
    for (std::string_view rest = decoded; !rest.empty();) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 4 && line.substr(0, 5) != "-----") secret.forms.emplace_back(line);
      if (nl == npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!secret.forms.empty()) out.push_back(std::move(secret));
  }
}

// A key/value string with the "=" of a secret forgotten, "password hunter2":
// the client refuses it, and whoever shows the string must not show the word
// after the key either.
void AddUnassignedSecrets(std::vector<ConnectionSecret>& out, std::string_view s) {
  if (s.find("://") != npos) return;
  for (size_t at = 0; at < s.size();) {
    while (at < s.size() && IsSpace(s[at])) ++at;
    size_t end = at;
    while (end < s.size() && !IsSpace(s[end]) && s[end] != '=') ++end;
    if (end == at) {
      ++at;
      continue;
    }
    const std::string_view key = s.substr(at, end - at);
    size_t next = end;
    while (next < s.size() && IsSpace(s[next])) ++next;
    at = end;
    if (next == end || next >= s.size() || s[next] == '=' || Classify(key) != Setting::kSecret) continue;
    Value v = ReadValue(s, next, false);
    ConnectionSecret secret{Kind::kPassword, v.begin, v.end, {}, {}};
    AddForms(secret.forms, s.substr(v.begin, v.end - v.begin));
    if (v.escaped && !v.unescaped.empty()) secret.forms.push_back(v.unescaped);
    if (!secret.forms.empty()) out.push_back(std::move(secret));
    at = v.end;
  }
}

}  // namespace

std::vector<ConnectionSecret> FindConnectionSecrets(std::string_view connection) {
  std::vector<ConnectionSecret> out;
  AddUserInfo(out, connection);
  AddLostCredentials(out, connection);
  AddSettings(out, connection);
  AddUnassignedSecrets(out, connection);
  return out;
}

}  // namespace zelvora::text
