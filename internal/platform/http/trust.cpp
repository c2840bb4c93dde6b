/*
 * Turns the two certificate variables into a TrustStore and words that store for messages: Name
 * says what is trusted now, Hint what to change.
 */
#include "internal/platform/http/trust.h"

#include <cstdlib>

namespace zelvora::http {
namespace {

// Unset and empty both come back as "", so callers need only empty() to tell whether a variable
// counts.
std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

TrustStore TrustStore::FromEnvironment() {
  return TrustStore{.certFile = Variable("SSL_CERT_FILE"), .certDir = Variable("SSL_CERT_DIR")};
}

std::string TrustStore::Name() const {
  if (System()) return "the system store";
  std::string out;
  if (!certFile.empty()) out = "SSL_CERT_FILE=" + certFile;
  // One operand must be a std::string, as two C strings cannot be added.
  if (!certDir.empty()) out += (out.empty() ? "" : " and ") + std::string("SSL_CERT_DIR=") + certDir;
  return out;
}

std::string TrustStore::Hint() const {
  // A directory is only searched by hashed names, the step most often missed.
  if (certFile.empty() && !certDir.empty()) {
    return "put the CA's certificate in SSL_CERT_DIR and run openssl rehash there, or set SSL_CERT_FILE to the CA's "
           "bundle";
  }
  return "set SSL_CERT_FILE to the CA's bundle";
}

}  // namespace zelvora::http
