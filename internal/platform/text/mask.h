// Keeping passwords out of log lines. Error texts from connection-string
// parsers and database clients may quote the string they were given, or any
// piece of it; before such a text is logged, every form of every secret the
// string holds (internal/platform/text/connection_secrets.h) is masked, and a
// copy of the whole string is shown as MaskConnection shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {

inline constexpr std::string_view kMasked = "xxxxx";

// A secret shorter than this is masked only where it stands as a word (not
// touching an ASCII letter or digit): a one-letter password masked inside
// every word holding that letter garbles the text and shows where the
// letter stands.
inline constexpr size_t kShortSecret = 4;

// The password candidates of a connection string, each raw and
// percent-decoded: the part after the first ":" of the user information
// (before the last "@", or before the first "@" when these differ) and its
// pieces between unescaped "/", "?" and "#"; in a "user:password/db" or
// "user:passwordtcp(host)/db" string whose "@" is missing, the part after the
// first ":" of the network name; the values of the secret settings (password,
// passwd, pwd, sslpassword, tlsCertificateKeyFilePassword, the values inside
// authMechanismProperties, inline sslkey/sslcert/sslrootcert texts and their
// lines), names in any case and percent-decoded, quoted ones also unescaped.
std::vector<std::string> PasswordsIn(std::string_view connection);

// User information without a ":", raw and percent-decoded. Some clients take
// it as the password ("redis://secret@host"), so it is masked too, but only
// where it stands as a whole word: a short user name would otherwise eat
// letters out of every other word of the text.
std::vector<std::string> BareUserInfoIn(std::string_view connection);

// `connection` as an operator may see it: the user name, host and options
// kept, every password and secret value replaced by kMasked, and an inline
// key or certificate by what it is and its size ("<private key, 1.7 kB>").
std::string MaskConnection(std::string_view connection);

// `text` with every occurrence of each non-empty secret replaced by kMasked
// (one shorter than kShortSecret only as a whole word); longer secrets are
// masked first so one that contains another goes whole.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);
// The same for occurrences not touching an ASCII letter or digit on either side.
std::string MaskWords(std::string text, std::vector<std::string> words);
// Both of the above, for everything `connection` may hold; a copy of
// `connection` itself in `text` becomes MaskConnection's, so a user name
// equal to the password still shows as the user name there.
std::string MaskPassword(std::string text, std::string_view connection);

}  // namespace zelvora::text
