/*
 * Maps lower-case option keys to their canonical spelling and words the result of a file check.
 * The two functions share no state; the spelling the first returns is the form the second's
 * messages name.
 */
#include "internal/collectors/mongodb/tls_files.h"

#include <cerrno>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mongodb {

std::string_view TLSFileOption(std::string_view lowerKey) {
  struct Name {
    std::string_view lower, canonical;
  };
  static constexpr Name kNames[] = {
      {"tlscafile", "tlsCAFile"},
      {"tlscertificatekeyfile", "tlsCertificateKeyFile"},
      {"sslcertificateauthorityfile", "sslCertificateAuthorityFile"},
      {"sslclientcertificatekeyfile", "sslClientCertificateKeyFile"},
  };
  for (const auto& n : kNames) {
    // The match is exact, so a key still in mixed case finds nothing. The view returned is over a
    // literal and outlives the call.
    if (n.lower == lowerKey) return n.canonical;
  }
  return {};
}

Status CheckTLSFile(std::string_view option, const std::string& path) {
  // Checked at every TLS connect: nothing is read, the library reads it.
  auto checked = fs::CheckRegularFile(path, kMaxTLSFileBytes);
  if (checked) return {};
  // A missing path is quoted in the message; the other failures leave it out.
  if (checked.error().kind == fs::ReadFailure::Kind::kMissing) {
    return Errf("cannot read {} {}: {}", option, text::Quote(path),
                text::SystemReason(ENOENT));
  }
  return Errf("{}: {}", option, checked.error().reason);
}

}  // namespace zelvora::collectors::mongodb
