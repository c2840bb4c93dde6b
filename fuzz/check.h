// Property checks shared by the fuzz targets. A broken property aborts, which
// libFuzzer records as a crash and saves with the input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelvora::fuzz {

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// A password no input carries by chance, for checking error texts.
inline constexpr std::string_view kMarker = "Qz7secretPw";

// `url` with kMarker put on both sides of the password of its user
// information, so the password keeps whatever made the string interesting (a
// bad escape, a stray "@") and is still recognisable, and a mask that covers
// only part of it still leaves a marker in sight; empty when the string has
// no such password or carries the marker already. The string must open with a scheme
// (a letter, then letters, digits, "+", "-" or ".") and "://"; the authority
// ends at the first "/", "?" or "#" after that, the user information at its
// last "@", and the password starts after the first ":" of the user
// information.
inline std::string MarkPassword(std::string_view url) {
  if (url.find(kMarker) != std::string_view::npos) return {};
  size_t start = url.find("://");
  if (start == std::string_view::npos || start == 0) return {};
  for (size_t i = 0; i < start; i++) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return {};
  }
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  std::string out(url.substr(0, start + colon + 1));
  out += kMarker;
  out += url.substr(start + colon + 1, at - colon - 1);
  out += kMarker;
  out += url.substr(start + at);
  return out;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelvora::fuzz
