#include "internal/platform/http/failure.h"

#include <fmt/format.h>

#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/mask.h"

namespace zelvora::http {
namespace {

std::string WhatHappened(const TransferFailure& f) {
  const bool proxied = !f.proxy.empty();
  if (f.code == CURLE_COULDNT_CONNECT && f.osErrno != 0) {
    // libcurl's "Couldn't connect to server" names an address and a port,
    // which through a proxy are the proxy's: say so, or it reads as if the
    // collection server had refused.
    return fmt::format("{}{} ({})", proxied ? "connecting to the proxy: " : "",
                       text::LowerReason(static_cast<int>(f.osErrno)), f.detail);
  }
  if (f.code == CURLE_PEER_FAILED_VERIFICATION && !f.certSubject.empty()) {
    std::string whose = f.certSubject;
    if (!f.certIssuer.empty()) whose += ", issued by " + f.certIssuer;
    return fmt::format("the certificate of {} is not trusted by {}: {}; {}", whose, f.trust.Name(), f.detail,
                       f.trust.Hint());
  }
  if (f.code == CURLE_SSL_CACERT_BADFILE) return fmt::format("{} ({})", f.detail, f.trust.Name());
  return f.detail;
}

}  // namespace

std::string Describe(const TransferFailure& f) {
  std::string out = fmt::format("Put {:?}", f.url);
  if (!f.proxy.empty()) out += " via proxy " + text::MaskConnection(f.proxy);
  out += ": " + WhatHappened(f);
  return f.proxy.empty() ? out : text::MaskPassword(std::move(out), f.proxy);
}

}  // namespace zelvora::http
