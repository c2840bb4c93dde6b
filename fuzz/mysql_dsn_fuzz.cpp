// The MySQL connection-string parser. Any bytes either fail with a message or
// give a configuration with its network and address filled in. The address is
// not checked further: like the dialer it feeds, the parser passes on an
// address it cannot split (the dial then fails).
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/collectors/mysql/dsn.h"
#include "internal/platform/url/url.h"

using zelvora::fuzz::Check;
namespace mysql = zelvora::collectors::mysql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = zelvora::fuzz::AsText(data, size);
  (void)zelvora::url::SplitHostPort(in);

  auto cfg = mysql::ParseDSN(in);
  if (!cfg) {
    Check(!cfg.error().message.empty(), "a failure carries a message");
    return 0;
  }
  Check(!cfg->net.empty(), "a network is always set");
  Check(!cfg->addr.empty(), "an address is always set");
  if (cfg->net == "tcp") (void)zelvora::url::SplitHostPort(cfg->addr);
  return 0;
}
