#include "internal/collectors/mysql/reason.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <netdb.h>

#include <cerrno>
#include <optional>

#include "internal/platform/text/errno_text.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::mysql {

namespace {

constexpr size_t kLabelLimit = 100;

bool ClientError(unsigned int code) { return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000); }

// The number the library puts in parentheses at the end of some texts: the
// resolver's code after "Unknown server host '…'", the errno after "Can't
// connect to …".
std::optional<int> TrailingCode(std::string_view message) {
  if (message.size() < 3 || message.back() != ')') return std::nullopt;
  size_t open = message.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = message.substr(open + 1, message.size() - open - 2);
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  auto n = text::ParseUint64(digits, 999'999'999);
  if (!n) return std::nullopt;
  return negative ? -static_cast<int>(*n) : static_cast<int>(*n);
}

std::string Address(const Destination& to) {
  if (to.host.empty()) return to.socketPath;
  if (to.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", to.host, to.port);
  return fmt::format("{}:{}", to.host, to.port);
}

}  // namespace

std::string OpenStepName(OpenStep step, const Destination& to) {
  switch (step) {
    case OpenStep::kLookup:
      return "lookup " + to.host;
    case OpenStep::kConnect:
      return "connecting to " + Address(to);
    case OpenStep::kGreeting:
      return "waiting for the server's greeting";
    case OpenStep::kTLSHandshake:
      return "TLS handshake with " + (to.host.empty() ? to.socketPath : to.host);
    case OpenStep::kAuthentication:
      return "authentication";
  }
  return "connecting";
}

std::string Describe(const LibraryError& e) {
  if (ClientError(e.code)) return e.message;
  return fmt::format("Error {} ({}): {}", e.code, e.sqlstate, e.message);
}

std::string OpenFailure(const LibraryError& e, OpenStep step, const Destination& to) {
  switch (e.code) {
    case CR_UNKNOWN_HOST: {
      // The resolver's own code; its text is what getaddrinfo's callers see.
      auto code = TrailingCode(e.message);
      return fmt::format("{}: {}", OpenStepName(OpenStep::kLookup, to), code ? gai_strerror(*code) : e.message);
    }
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR: {
      // Codes that say the connection was still on its way tell nothing; the
      // library's text then stands.
      auto code = TrailingCode(e.message);
      bool telling = code && *code > 0 && *code != EINPROGRESS && *code != EAGAIN && *code != EALREADY;
      return fmt::format("{}: {}", OpenStepName(OpenStep::kConnect, to), telling ? text::LowerReason(*code) : e.message);
    }
    case CR_SSL_CONNECTION_ERROR:
      // One code for every TLS failure, a refused certificate among them:
      // what was checked is said, and the library's text says what failed.
      if (to.verifiedName.empty()) return fmt::format("{}: {}", OpenStepName(OpenStep::kTLSHandshake, to), e.message);
      return fmt::format("{} (verifying the certificate for {} against {}): {}",
                         OpenStepName(OpenStep::kTLSHandshake, to), to.verifiedName, to.authorities, e.message);
    case ER_ACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_HOST_NOT_PRIVILEGED:
      return "authentication refused: " + e.message;
    case CR_SECURE_AUTH:
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
    case CR_AUTH_PLUGIN_ERR:
    case CR_PLUGIN_NOT_ALLOWED:
      // The client's own refusal of the method the server asked for, found
      // in the same call that read the greeting.
      return fmt::format("{}: {}", OpenStepName(OpenStep::kAuthentication, to), e.message);
    case CR_VERSION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_SERVER_HANDSHAKE_ERR:
      return fmt::format("{}: unreadable answer: {}", OpenStepName(step, to), e.message);
    default:
      return fmt::format("{}: {}", OpenStepName(step, to), Describe(e));
  }
}

std::string StepFailure(std::string_view label, const LibraryError& e) {
  if (e.code == CR_MALFORMED_PACKET) return fmt::format("{}: unreadable answer: {}", label, e.message);
  return fmt::format("{}: {}", label, Describe(e));
}

std::string StatementLabel(std::string_view statement) {
  size_t where = statement.find(" WHERE ");
  if (where != std::string_view::npos) statement = statement.substr(0, where);
  std::string label;
  for (char c : statement) {
    if (label.size() == kLabelLimit) {
      label += "...";
      break;
    }
    label += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

}  // namespace zelvora::collectors::mysql
