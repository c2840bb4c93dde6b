// Keeping passwords out of log lines. Error texts from connection-string
// parsers and database clients may quote the string they were given; before
// such a text is logged, every form of the password it could carry is masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {

inline constexpr std::string_view kMasked = "xxxxx";

// The password candidates of a connection string, each raw and
// percent-decoded: the part after the first ":" of the user information
// (before the last "@", or before the first "@" when these differ); in a
// "user:password/db" string whose "@" is missing, the part after the first
// ":" before the last "/"; and the values of "password" settings in a query
// or key/value form, quoted ones also unescaped.
std::vector<std::string> PasswordsIn(std::string_view connection);

// User information without a ":", raw and percent-decoded. Some clients take
// it as the password ("redis://secret@host"), so it is masked too, but only
// where it stands as a whole word: a short user name would otherwise eat
// letters out of every other word of the text.
std::vector<std::string> BareUserInfoIn(std::string_view connection);

// `text` with every occurrence of each non-empty secret replaced by kMasked;
// longer secrets are masked first so one that contains another goes whole.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);
// The same for occurrences not touching an ASCII letter or digit on either side.
std::string MaskWords(std::string text, std::vector<std::string> words);
// Both of the above, for everything `connection` may hold.
std::string MaskPassword(std::string text, std::string_view connection);

}  // namespace zelvora::text
