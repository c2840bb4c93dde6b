#include "internal/collectors/redis/driver.h"
#include "internal/collectors/redis/redis.h"

namespace zelvora::collectors::redis {
namespace {

// Building reads the string and contacts nobody, so there is nothing for
// the build's token to end.
Result<std::unique_ptr<DBCollector>> Make(const std::string& url, const cancel::Token&) { return New(url); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, nullptr, Make, "redis"};

}  // namespace zelvora::collectors::redis
