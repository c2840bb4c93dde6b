#include "internal/collectors/postgres/tls_watch.h"

#include <openssl/x509v3.h>

namespace zelvora::collectors::postgres {

Status CheckPeerName(PGconn* c, const std::string& name, const std::string& authority) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"));
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  const char* why = nullptr;
  if (!cert) {
    why = "the server sent no certificate";
  } else if (X509_check_host(cert, name.data(), name.size(), 0, nullptr) != 1) {
    why = "the server's certificate does not match host name";
  }
  if (why) {
    return Errf(ErrorKind::kRefused, "certificate verification of \"{}\" against {} failed: {}", name, authority, why);
  }
  return {};
}

}  // namespace zelvora::collectors::postgres
