/*
 * Builds the error for each way a pass can fail, taking its words from the step, the peer and the
 * library's domain, code and text. The builders all end in Reason, which puts the text through
 * OneLine, so a line break sent by a server can't split a message. The kind is kRefused when a
 * log-in or command was turned down or the server was left out, kCancelled when the pass ended,
 * and kUnavailable for the rest. Nothing is kept between calls.
 */
#include "internal/collectors/mongodb/reason.h"

#include <mongoc/mongoc.h>

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/platform/text/quote.h"

namespace zelvora::collectors::mongodb {

namespace {

constexpr std::string_view kHandshakePrefix = "TLS handshake failed: ";

// The library's TLS layer writes the verify result into its text, as
// "certificate verify failed (<result>): <what>"; a result other than 0
// means the certificate itself was refused.
bool CertificateRefused(std::string_view message) {
  // A text with "(18)" after the marker gives true; "(0)", or no number there, gives false.
  constexpr std::string_view kMarker = "certificate verify failed (";
  const size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = message.substr(at + kMarker.size());
  long result = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), result);
  // The end is compared before it is read, as a text that stops right after the digits leaves
  // nothing to look at. A number too large for a long sets ec and so counts as no result.
  return ec == std::errc() && end != rest.data() + rest.size() && *end == ')' && result != 0;
}

std::string_view WithoutPrefix(std::string_view message, std::string_view prefix) {
  if (message.substr(0, prefix.size()) == prefix) message.remove_prefix(prefix.size());
  return message;
}

Error Reason(ErrorKind kind, std::string_view text) { return Error{OneLine(text), kind}; }

// Goes by the domain alone, so each code within these two counts as unreadable.
bool IsUnreadable(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_PROTOCOL || error.domain == MONGOC_ERROR_BSON;
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, pass for
    // a control character and be blanked. Each control character gives one blank, so a run of them
    // is not shortened.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Tests for the lookup, then for the handshake, and takes whatever remains as a failed connect, so
// an unexpected domain or code is worded that way too.
Error OpenFailure(const Peer& peer, const bson_error_t& error) {
  const std::string_view message = error.message;
  if (error.domain == MONGOC_ERROR_STREAM && error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
    // The collector's own lookup already says "lookup <host>: ...".
    if (message.substr(0, 7) == "lookup ") return Reason(ErrorKind::kUnavailable, std::string(message));
    return Reason(ErrorKind::kUnavailable, fmt::format("lookup {}: {}", peer.host, message));
  }
  // With TLS the connect is followed by the handshake in the same call; the
  // library reports a failed connect as such, anything after it on the socket.
  if (peer.tls && error.domain == MONGOC_ERROR_STREAM && error.code == MONGOC_ERROR_STREAM_SOCKET) {
    // Dropped because the new text opens with "TLS handshake with" itself; a message without the
    // prefix stays whole.
    const std::string_view what = WithoutPrefix(message, kHandshakePrefix);
    if (CertificateRefused(message)) {
      const std::string authority = peer.caFile.empty() ? "the system's certificate authorities" : peer.caFile;
      return Reason(ErrorKind::kUnavailable, fmt::format("TLS handshake with {}: certificate for {} checked against {}: {}",
                                                         peer.hostAndPort, peer.host, authority, what));
    }
    return Reason(ErrorKind::kUnavailable, fmt::format("TLS handshake with {}: {}", peer.hostAndPort, what));
  }
  return Reason(ErrorKind::kUnavailable, fmt::format("connecting to {}: {}", peer.hostAndPort, message));
}

Error Refused(const Peer& peer) {
  return Reason(ErrorKind::kUnavailable, fmt::format("connecting to {}: connection refused", peer.hostAndPort));
}

Error NotTLS(const Peer& peer) {
  return Reason(ErrorKind::kUnavailable,
                fmt::format("TLS handshake with {}: the server does not speak TLS", peer.hostAndPort));
}

Error ExpectsTLS(std::string_view hostAndPort) {
  return Reason(ErrorKind::kUnavailable,
                fmt::format("hello to {}: the server expects TLS: use tls=true", hostAndPort));
}

Error RefusedByAll(const std::vector<std::string>& reasons) {
  // Reasons "a" and "b" become "a; b"; an empty list gives an empty text.
  return Reason(ErrorKind::kUnavailable, fmt::format("{}", fmt::join(reasons, "; ")));
}

Error CheckFailure(std::string_view hostAndPort, const bson_error_t& error) {
  if (IsUnreadable(error)) {
    return Reason(ErrorKind::kUnavailable, fmt::format("hello to {}: unreadable answer: {}", hostAndPort, error.message));
  }
  return Reason(ErrorKind::kUnavailable, fmt::format("hello to {}: {}", hostAndPort, error.message));
}

Error CommandFailure(std::string_view command, const bson_error_t& error) {
  const std::string_view message = error.message;
  if (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
    // Leaves `command` out, since what failed is the log-in on the way to it.
    return Reason(ErrorKind::kRefused, fmt::format("authentication refused: {}", message));
  }
  if (IsUnreadable(error)) {
    return Reason(ErrorKind::kUnavailable, fmt::format("{}: unreadable answer: {}", command, message));
  }
  // No better reason is at hand here, and passing an empty one keeps the library's bracketed list
  // in the text.
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION) return SelectionFailure(error, "");
  // An error reply: the server ran the command and said no.
  const ErrorKind kind = error.domain == MONGOC_ERROR_SERVER ? ErrorKind::kRefused : ErrorKind::kUnavailable;
  return Reason(kind, fmt::format("{}: {}", command, message));
}

Error SelectionFailure(const bson_error_t& error, std::string_view lastFailure) {
  std::string_view message = error.message;
  if (lastFailure.empty()) return Reason(ErrorKind::kUnavailable, fmt::format("selecting a server: {}", message));
  // The library ends its text with the servers' errors in brackets.
  if (const size_t list = message.rfind(": ["); list != std::string_view::npos && message.ends_with(']')) {
    // Cuts "... expired: [Failed to resolve x]" down to "... expired", as `lastFailure` takes the
    // list's place. A text that does not end in a bracket stays whole.
    message = message.substr(0, list);
  }
  return Reason(ErrorKind::kUnavailable, fmt::format("selecting a server: {}; last error: {}", message, lastFailure));
}

Error LeftOut(std::string_view hostAndPort, std::string_view type, std::string_view setName,
              std::string_view wantedSet) {
  // Grows into, say, RSSecondary of replica set "other"; `wantedSet` then decides only how the
  // sentence ends.
  std::string seen(type);
  if (!setName.empty()) seen += " of replica set " + text::Quote(setName);
  if (wantedSet.empty()) {
    return Reason(ErrorKind::kRefused,
                  fmt::format("hello to {}: the server answered as {} and was left out", hostAndPort, seen));
  }
  return Reason(ErrorKind::kRefused,
                fmt::format("hello to {}: the server answered as {}, not as a member of replica set {} (replicaSet)",
                            hostAndPort, seen, text::Quote(wantedSet)));
}

Error UnreadableAnswer(std::string_view step, std::string_view why, const bson_error_t& error) {
  // The guard's reason leads and the library's text follows in brackets, as the library failed
  // only after the guard had refused the bytes.
  return Reason(ErrorKind::kUnavailable, fmt::format("{}: unreadable answer: {} ({})", step, why, error.message));
}

Error MalformedReply(std::string_view command) {
  return Reason(ErrorKind::kUnavailable,
                fmt::format("{}: unreadable answer: the reply is not a well-formed document", command));
}

Error EndedDuring(std::string_view step, std::string_view why, std::string_view lastFailure) {
  // kCancelled whatever `lastFailure` says: the end of the pass is the outcome, and the server
  // trouble is added as background.
  if (lastFailure.empty()) return Reason(ErrorKind::kCancelled, fmt::format("{}: {}", step, why));
  return Reason(ErrorKind::kCancelled, fmt::format("{}: {}; last error: {}", step, why, lastFailure));
}

}  // namespace zelvora::collectors::mongodb
