#include "internal/collectors/sqlite/driver.h"
#include "internal/collectors/sqlite/sqlite.h"

namespace zelvora::collectors::sqlite {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url) { return New(url); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, nullptr, Make, "sqlite"};

}  // namespace zelvora::collectors::sqlite
