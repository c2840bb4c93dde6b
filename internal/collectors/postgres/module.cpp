#include "internal/collectors/postgres/driver.h"
#include "internal/collectors/postgres/postgres.h"

namespace zelvora::collectors::postgres {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url) { return New(url); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, nullptr, Make};

}  // namespace zelvora::collectors::postgres
