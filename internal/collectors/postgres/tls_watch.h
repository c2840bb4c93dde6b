// What the agent checks of libpq's TLS session beside libpq itself: the
// server's name on a verified chain, and what the handshake had got to when
// a connection failed.
#pragma once

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

// The server's certificate must be valid for `name`; checked as soon as the
// handshake is done, before any password goes out.
[[nodiscard]] Status CheckPeerName(PGconn* c, const std::string& name, const std::string& authority);

// Watches libpq's TLS session from outside, without changing it: OpenSSL
// reports every protocol message to this callback, which notes the chain's
// verify result (libpq's own message says only "certificate verify failed")
// and whether the handshake had completed, because libpq frees the session
// within the call that fails.
struct TLSWatch {
  long verifyResult = X509_V_OK;
  bool handshakeDone = false;

  static void OnMessage(int, int, int, const void*, size_t, SSL* ssl, void* arg) {
    auto* w = static_cast<TLSWatch*>(arg);
    if (!w) return;
    if (long r = SSL_get_verify_result(ssl); r != X509_V_OK) w->verifyResult = r;
    if (SSL_is_init_finished(ssl)) w->handshakeDone = true;
  }
  // Follows the session libpq uses now (a new one for each address tried).
  void Attach(PGconn* c) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"))) {
      SSL_set_msg_callback(ssl, OnMessage);
      SSL_set_msg_callback_arg(ssl, this);
    }
  }
  static void Detach(PGconn* c) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"))) {
      SSL_set_msg_callback(ssl, nullptr);
      SSL_set_msg_callback_arg(ssl, nullptr);
    }
  }
};

}  // namespace zelvora::collectors::postgres
