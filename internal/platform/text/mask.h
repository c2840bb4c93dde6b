// Keeping passwords out of log lines. Error texts from connection-string
// parsers and database clients may quote the string they were given; before
// such a text is logged, every form of the password it could carry is masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {

inline constexpr std::string_view kMasked = "xxxxx";

// The password candidates of a connection string: the part after the first
// ":" of the user information (before the last "@", or before the first "@"
// when these differ), each raw and percent-decoded, and the values of
// "password=" settings in a query or key/value form.
std::vector<std::string> PasswordsIn(std::string_view connection);

// `text` with every occurrence of each non-empty secret replaced by kMasked;
// longer secrets are masked first so one that contains another goes whole.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);
std::string MaskPassword(std::string text, std::string_view connection);

}  // namespace zelvora::text
