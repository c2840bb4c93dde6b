#include "internal/collectors/sqlite/driver.h"
#include "internal/collectors/sqlite/sqlite.h"

namespace zelvora::collectors::sqlite {
namespace {

// Building reads the string and contacts nobody, so there is nothing for
// the build's token to end.
Result<std::unique_ptr<DBCollector>> Make(const std::string& url, const cancel::Token&) { return New(url); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, nullptr, Make, "sqlite"};

}  // namespace zelvora::collectors::sqlite
