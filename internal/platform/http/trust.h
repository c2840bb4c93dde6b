// Which certificate authorities a delivery trusts. libcurl built on OpenSSL
// does not read SSL_CERT_FILE or SSL_CERT_DIR by itself, although every other
// OpenSSL client on the host (the Redis engine's included) does; an operator
// whose collection server sits behind a private CA points them at it, and
// the delivery must follow them the same way.
#pragma once

#include <string>

namespace zelvora::http {

// SSL_CERT_FILE and SSL_CERT_DIR, read once. When either is set (not empty)
// the set ones replace the system bundle: only what they name is trusted.
struct TrustStore {
  std::string certFile{};  // SSL_CERT_FILE: a PEM bundle
  std::string certDir{};   // SSL_CERT_DIR: a directory of hashed certificates

  static TrustStore FromEnvironment();

  // Neither variable is set: libcurl's own bundle and directory apply.
  [[nodiscard]] bool System() const { return certFile.empty() && certDir.empty(); }
  // The store as a reason names it: "the system store", "SSL_CERT_FILE=<path>",
  // "SSL_CERT_DIR=<path>", or both joined by " and ".
  [[nodiscard]] std::string Name() const;
  // What an operator sets to trust another authority, for a reason's end.
  [[nodiscard]] std::string Hint() const;
};

}  // namespace zelvora::http
