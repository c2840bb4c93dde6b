// PostgreSQL connection strings in both forms, and their resolution into the
// settings of one connection attempt. A URL that is accepted must become
// key/value text that parses, into nothing but the settings the URL names
// (its parts and the names of its query items). Either form then goes
// through Resolve, with a password file in the environment so the lookup
// runs too. Passwords are marked (the URL's as in the Redis target, a
// key/value string's by an added "password=" setting) and must not show in a
// failure's text once masked as the manager masks it before logging.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/collectors/postgres/settings.h"
#include "internal/platform/text/mask.h"
#include "internal/platform/text/percent.h"

namespace {

using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;
namespace pg = zelvora::collectors::postgres;

pg::Environment env;
const pg::Account account{"agent", "/nonexistent"};

// The setting names a URL can give: those of its parts, and the decoded
// names of its query items (some of which the rewrite may drop).
std::set<std::string> NamesIn(std::string_view url) {
  std::set<std::string> names = {"user", "password", "host", "port", "dbname"};
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  if (q == std::string_view::npos) return names;
  std::string_view query = url.substr(q + 1);
  for (;;) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (auto name = zelvora::text::PercentDecode(item.substr(0, item.find('=')), true)) names.insert(*name);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return names;
}

void CheckLogged(const zelvora::Error& error, std::string_view connection) {
  std::string logged = zelvora::text::MaskPassword(error.message, connection);
  if (logged.find(zelvora::fuzz::kMarker) != std::string::npos) Fail("the password shows in the logged error: " + logged);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/dev/shm/zelvora-fuzz-pgpass-XXXXXX";
  int fd = ::mkstemp(name);  // mode 0600, as the lookup demands
  if (fd < 0) Fail("create the password file");
  ::unlink(name);
  constexpr std::string_view kLines = "localhost:5432:*:agent:local-pw\n*:*:*:*:file-pw\n";
  if (::write(fd, kLines.data(), kLines.size()) != static_cast<ssize_t>(kLines.size())) Fail("write the password file");
  env.vars["PGPASSFILE"] = "/proc/self/fd/" + std::to_string(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(zelvora::fuzz::AsText(data, size));
  if (pg::IsURLForm(in)) {
    if (auto kv = pg::URLToKeyValue(in)) {
      auto parsed = pg::ParseKeyValue(*kv);
      Check(parsed.has_value(), "a rewritten URL parses as key/value text: " + *kv);
      auto names = NamesIn(in);
      for (const auto& [name, value] : *parsed) {
        Check(names.count(name) == 1, "a rewritten URL gives only settings it names: " + name + " in " + *kv);
      }
    }
  } else {
    (void)pg::ParseKeyValue(in);
  }
  (void)pg::Resolve(in, env, account);

  std::string marked;
  if (pg::IsURLForm(in)) {
    marked = zelvora::fuzz::MarkPassword(in);
  } else if (in.find(zelvora::fuzz::kMarker) == std::string::npos && pg::ParseKeyValue(in)) {
    // Only when the added setting stands on its own: after an unclosed
    // quote it would be part of another value, which texts may show.
    std::string added = in + " password=" + std::string(zelvora::fuzz::kMarker);
    auto s = pg::ParseKeyValue(added);
    if (s && s->count("password") == 1 && s->at("password") == zelvora::fuzz::kMarker) marked = added;
  }
  if (marked.empty()) return 0;
  if (pg::IsURLForm(marked)) {
    if (auto kv = pg::URLToKeyValue(marked); !kv) CheckLogged(kv.error(), marked);
  }
  if (auto r = pg::Resolve(marked, env, account); !r) CheckLogged(r.error(), marked);
  return 0;
}
