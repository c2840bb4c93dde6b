/*
 * Reads the whole file first, then narrows its bytes to a token through ordered checks. An empty
 * string comes back only for a missing file under missingIsUnset; an empty token is an error.
 */
#include "internal/config/token_file.h"

#include <sys/stat.h>

#include <string_view>

#include "internal/platform/fs/file.h"

namespace zelvora::config {

Result<std::string> ReadTokenFile(const std::string& path, TokenFileRules rules) {
  fs::FileFacts facts;
  auto read = fs::ReadRegularFile(path, kMaxTokenFileBytes, &facts);
  if (!read) {
    if (rules.missingIsUnset && read.error().kind == fs::ReadFailure::Kind::kMissing) return std::string();
    return Err(ErrorKind::kInvalidInput, std::move(read.error().message));
  }
  // The mode is judged on the descriptor that was read, so the bytes and the
  // mode belong to the same file.
  if (rules.ownerOnly && (facts.mode & (S_IRWXG | S_IRWXO) & ~(S_IXGRP | S_IXOTH)) != 0) {
    // The mask comes to 066, so 0640 leaves 040 and is refused, while 0711 leaves 0 and passes.
    return Errf(ErrorKind::kInvalidInput,
                "read {}: readable or writable by group or others (mode {:04o}); chmod 600 it", path,
                facts.mode & 07777);
  }
  std::string token = std::move(*read);
  if (token.empty()) return Errf(ErrorKind::kInvalidInput, "read {}: empty", path);
  if (token.back() == '\n') {
    // Removes one line end only: "abc\n\n" keeps a "\n", and a final "\r" without "\n" stays, so
    // both fail the line break check below.
    token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
  }
  if (token.empty()) return Errf(ErrorKind::kInvalidInput, "read {}: no token before the newline", path);
  if (token.find_first_of("\r\n") != std::string::npos) {
    return Errf(ErrorKind::kInvalidInput, "read {}: more than one line; the token is one line", path);
  }
  if (token.find('\0') != std::string::npos) return Errf(ErrorKind::kInvalidInput, "read {}: holds a NUL byte", path);
  return token;
}

}  // namespace zelvora::config
