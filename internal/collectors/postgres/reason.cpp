/*
 * Turns the text libpq leaves after a failed connection, and the fields of a failed statement's
 * error, into one line, and sorts connection failures by kind. ConnectFailureReason cuts the
 * message into attempts and lets the first one that carries an SQLSTATE decide. Without one it
 * goes by the certificate facts, then the errno text, then the stage. The intermediate pieces are
 * views into the caller's message, so that text has to stay alive until the reason is built.
 */
#include "internal/collectors/postgres/reason.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/collectors/collector.h"

namespace zelvora::collectors::postgres {
namespace {

constexpr std::string_view kAttemptStart = "connection to server ";
constexpr std::string_view kFailed = " failed: ";

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    // A last line without a newline ends here: npos + 1 wraps to 0, so going on would remove
    // nothing and loop for ever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void AppendClean(std::string& out, std::string_view line) {
  for (char c : line) out.push_back(c == '\t' || c == '\r' ? ' ' : c);
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += "; ";
    AppendClean(out, line);
  }
  return out;
}

// A "LABEL:  text" line of a server error ("DETAIL:  …") with libpq's two
// blanks after the label made one; empty for the LOCATION line, which only
// verbose mode adds and which points into the server's source.
std::string FieldLine(std::string_view line) {
  size_t colon = line.find(":  ");
  if (colon == std::string_view::npos || colon == 0) return std::string(line);
  std::string_view label = line.substr(0, colon);
  // Capitals and blanks alone make a label, so a sentence that happens to contain a colon and two
  // blanks is passed on unchanged.
  for (char c : label) {
    if (!(c >= 'A' && c <= 'Z') && c != ' ') return std::string(line);
  }
  if (label == "LOCATION") return {};
  return std::string(label) + ": " + std::string(TrimBlanks(line.substr(colon + 3)));
}

bool IsSQLState(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// One attempt's lines: the first says where and what failed, the others are
// libpq's hints or the server's further fields.
struct Attempt {
  std::vector<std::string_view> lines;
  std::string_view where;  // "connection to server at …", before " failed: "
  std::string_view what;   // after it, or the whole first line
  std::string_view sqlstate;
  std::string_view primary;  // the server's message, after severity and SQLSTATE
};

std::vector<Attempt> Attempts(std::string_view message) {
  std::vector<Attempt> out;
  for (auto line : Lines(message)) {
    // The first line opens an attempt whatever it says, so out.back() below has an element even
    // for text such as "could not match 1 host names", which leaves `where` empty.
    if (out.empty() || line.starts_with(kAttemptStart)) {
      Attempt a;
      if (size_t p = line.find(kFailed); line.starts_with(kAttemptStart) && p != std::string_view::npos) {
        a.where = line.substr(0, p);
        a.what = line.substr(p + kFailed.size());
      } else {
        a.what = line;
      }
      // "<SEVERITY>:  <SQLSTATE>: <text>", as verbose mode writes the server's errors.
      if (size_t sev = a.what.find(":  "); sev != std::string_view::npos && sev > 0) {
        std::string_view rest = a.what.substr(sev + 3);
        // For "FATAL:  28P01: password…" `sev` is 5 and `rest` starts at the code. More than 7
        // characters means five of code, two of separator and at least one of text, so `primary`
        // is not empty when `sqlstate` is set.
        if (rest.size() > 7 && IsSQLState(rest.substr(0, 5)) && rest.substr(5, 2) == ": ") {
          a.sqlstate = rest.substr(0, 5);
          a.primary = rest.substr(7);
        }
      }
      out.push_back(a);
    }
    out.back().lines.push_back(line);
  }
  return out;
}

// A server's error as the reason shows it: its text and fields first, then
// where libpq was connecting.
std::string ServerError(const Attempt& a) {
  std::string out;
  AppendClean(out, a.primary);
  // The first line is already covered by `primary` and `where`, so the fields start at 1.
  for (size_t i = 1; i < a.lines.size(); i++) {
    std::string field = FieldLine(a.lines[i]);
    if (field.empty()) continue;
    out += "; ";
    AppendClean(out, field);
  }
  if (!a.where.empty()) {
    out += " (";
    AppendClean(out, a.where);
    out += ")";
  }
  return out;
}

// Every attempt but `skip` on one line, each as libpq wrote it.
std::string Others(const std::vector<Attempt>& attempts, const Attempt* skip) {
  std::string out;
  for (const auto& a : attempts) {
    // Compared by address, so `skip` has to point into this same vector; null leaves nothing out.
    if (&a == skip) continue;
    if (!out.empty()) out += "; ";
    out += Join(a.lines);
  }
  return out;
}

}  // namespace

std::string OneLine(std::string_view text) { return Join(Lines(text)); }

std::string Where(std::string_view host, std::string_view address, std::string_view port) {
  if (host.starts_with('/') || host.starts_with('@')) {
    return fmt::format("socket {}/.s.PGSQL.{}", host, port);
  }
  // A colon in the host is taken for an IPv6 address, bracketed to keep its own colons apart from
  // the port's.
  std::string out = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (!port.empty()) out += fmt::format(":{}", port);
  if (!address.empty() && address != host) out += fmt::format(" ({})", address);
  return out;
}

std::string StageStep(Stage stage, std::string_view where) {
  switch (stage) {
    case Stage::kConnecting:
      break;
    case Stage::kTLS:
      return fmt::format("TLS handshake with {}", where);
    case Stage::kAuthentication:
      return fmt::format("authentication with {}", where);
    case Stage::kStartup:
      return fmt::format("session start-up on {}", where);
  }
  return fmt::format("connecting to {}", where);
}

std::string AuthorityName(std::string_view rootFile, bool inlineText) {
  if (inlineText) return "the sslrootcert given inline";
  if (rootFile.empty()) return "no certificate authority";
  if (rootFile == kSystemCABundle) return "the system's certificate authorities";
  return std::string(rootFile);
}

Error ConnectFailureReason(const ConnectFailure& f, std::string_view where) {
  const auto attempts = Attempts(f.message);

  for (const auto& a : attempts) {
    if (a.sqlstate.empty()) continue;
    std::string text = ServerError(a);
    if (std::string others = Others(attempts, &a); !others.empty()) text += "; " + others;
    if (a.sqlstate.starts_with("28")) return Error{"authentication refused: " + text, ErrorKind::kRefused};
    if (a.sqlstate == "42704" || a.sqlstate == "22023") {
      return Error{"server refused a setting: " + text, ErrorKind::kRefused};
    }
    return Error{"server refused the connection: " + text, ErrorKind::kRefused};
  }

  const std::string all = Others(attempts, nullptr);
  // A finished handshake with the stage still at kTLS is read as libpq turning the certificate
  // down itself, for instance over the host name; when `verifyError` is empty, libpq's text alone
  // gives the cause.
  if (f.stage == Stage::kTLS && (!f.verifyError.empty() || f.handshakeDone)) {
    std::string why = f.verifyError.empty() ? all : f.verifyError + "; " + all;
    return Error{fmt::format("certificate verification of \"{}\" against {} failed: {}", f.certName, f.authority, why),
                 ErrorKind::kRefused};
  }
  // libpq has no errno to hand out: it writes the C library's text for it
  // after the address it dialled.
  const std::string_view refused = std::strerror(ECONNREFUSED);
  for (const auto& a : attempts) {
    // The whole text must equal the errno's, so a longer message that contains those words does
    // not count. One refused attempt among several is enough.
    if (!a.where.empty() && a.what == refused) return Error{"connection refused: " + all, ErrorKind::kUnavailable};
  }
  if (f.stage == Stage::kTLS) return Error{StageStep(f.stage, where) + ": " + all, ErrorKind::kUnavailable};
  // An empty message yields no attempts and so an empty `all`; the step stands in to keep the
  // reason from being blank.
  return Error{all.empty() ? StageStep(f.stage, where) + ": failed" : all, ErrorKind::kUnavailable};
}

std::string StatementStep(std::string_view statement) {
  std::string out;
  bool blank = false;
  for (char c : statement) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // The blank is held back until another character follows, which drops white space at both
      // ends.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string ServerErrorText(std::string_view primary, std::string_view detail, std::string_view hint) {
  std::string out = OneLine(primary);
  if (!detail.empty()) out += "; DETAIL: " + OneLine(detail);
  if (!hint.empty()) out += "; HINT: " + OneLine(hint);
  return out;
}

}  // namespace zelvora::collectors::postgres
