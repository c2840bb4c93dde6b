// Where a connection string keeps its secrets, read from its structure: the
// password of the user information (also when "/", "?" or "#" in it were
// left unescaped, so a parser stopped inside it), user information without
// a password, credentials that lost their "@" and landed in a MySQL network
// name, and the values of the settings the engines take secrets from
// (password, passwd, pwd, sslpassword, tlsCertificateKeyFilePassword, the
// values of authMechanismProperties, and inline sslkey/sslcert/sslrootcert
// texts), whose names are matched in any case and percent-decoded. The four
// forms (URL, key/value, MySQL DSN, query options) are told apart only as far
// as masking needs: when in doubt a span is taken wider, never narrower.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {

struct ConnectionSecret {
  enum class Kind {
    kPassword,  // a password or secret setting's value
    kBareUser,  // user information without ":", which some clients take as the password
    kInline,    // a key or certificate written into the string itself
  };
  Kind kind = Kind::kPassword;
  size_t begin = 0;  // [begin, end) in the connection string; empty for
  size_t end = 0;    // a form that has no place of its own there
  // The texts that stand for it in an error: as written, percent-decoded,
  // unescaped, and for a password a parser may have cut, its pieces.
  std::vector<std::string> forms;
  std::string placeholder;  // kInline: what to show instead ("<private key, 1.7 kB>")
};

std::vector<ConnectionSecret> FindConnectionSecrets(std::string_view connection);

}  // namespace zelvora::text
