// The PostgreSQL password file. The fuzzer chooses the connection's host,
// port, database, user and a password, and the bytes of other lines. A line
// for exactly that connection, escaped as the file format asks, must be
// found with its password when it comes first, and some password must be
// found when it comes after the other lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/collectors/postgres/settings.h"

namespace {

using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;
namespace pg = zelvora::collectors::postgres;

int scratchFd = -1;
std::string scratchPath;

void WriteScratch(const std::string& content) {
  if (::ftruncate(scratchFd, 0) != 0) Fail("truncate the scratch file");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(scratchFd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n <= 0) Fail("write the scratch file");
    done += static_cast<size_t>(n);
  }
}

// One field of a line: colons and backslashes escaped, and a "#" at the very
// start too, which would otherwise make the line a comment.
std::string Field(std::string_view v, bool first) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == ':' || c == '\\' || (first && i == 0 && c == '#')) out += '\\';
    out += c;
  }
  return out;
}

// A field value as the fuzzer gives it, without line ends, which no field can
// hold. A lone "*" would match anything, so it is kept: it matches itself.
std::string Value(FuzzedDataProvider& p) {
  std::string v = p.ConsumeRandomLengthString(24);
  for (char& c : v) {
    if (c == '\n' || c == '\r') c = '_';
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/dev/shm/zelvora-fuzz-pgpass-XXXXXX";
  scratchFd = ::mkstemp(name);  // mode 0600, as the lookup demands
  if (scratchFd < 0) Fail("create the scratch file");
  ::unlink(name);
  scratchPath = "/proc/self/fd/" + std::to_string(scratchFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::string host = Value(p), port = Value(p), db = Value(p), user = Value(p), password = Value(p);
  bool local = p.ConsumeBool();
  std::string others = p.ConsumeRemainingBytesAsString();

  std::string line = Field(host, true) + ":" + Field(port, false) + ":" + Field(db, false) + ":" + Field(user, false) +
                     ":" + Field(password, false);
  // A line with a trailing CR has it removed, so the password must not end
  // in one; value() saw to that.
  WriteScratch(line + "\n" + others);
  auto got = pg::LookupPassword(scratchPath, host, port, db, user, local);
  Check(got.has_value() && *got == password, "the first line's password is found: " + line);

  WriteScratch(others + "\n" + line + "\n");
  Check(pg::LookupPassword(scratchPath, host, port, db, user, local).has_value(), "a matching line later on is found");

  WriteScratch(others);
  (void)pg::LookupPassword(scratchPath, host, port, db, user, local);
  return 0;
}
