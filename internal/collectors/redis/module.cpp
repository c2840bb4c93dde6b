#include "internal/collectors/redis/driver.h"
#include "internal/collectors/redis/redis.h"

namespace zelvora::collectors::redis {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url) { return New(url); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, nullptr, Make, "redis"};

}  // namespace zelvora::collectors::redis
