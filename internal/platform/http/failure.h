// The words of a failed request. A delivery's reason is what an operator
// reads in `check` and in the agent's status, so it says what happened in the
// system's words (a refused connection is "connection refused"), which proxy
// carried it, and for a certificate that failed verification, whose it was,
// which store it was checked against and what would change that.
#pragma once

#include <curl/curl.h>

#include <string>

#include "internal/platform/http/trust.h"

namespace zelvora::http {

struct TransferFailure {
  std::string url;     // the request's URL, as given
  std::string proxy;   // the proxy URL the request went through; "" when direct
  CURLcode code = CURLE_OK;  // libcurl's result; CURLE_OK when libcurl had no say
  std::string detail;  // libcurl's own text for `code`, else why the request never ran
  long osErrno = 0;    // the socket error behind a failed connect (CURLINFO_OS_ERRNO)
  // The server's certificate, when its chain failed verification: RFC 2253
  // names, empty when unknown.
  std::string certSubject{};
  std::string certIssuer{};
  TrustStore trust{};  // what the certificate was checked against
};

// `Put "<url>"[ via proxy <proxy>]: <what happened>`. The proxy's password is
// masked wherever it would show.
[[nodiscard]] std::string Describe(const TransferFailure& f);

}  // namespace zelvora::http
