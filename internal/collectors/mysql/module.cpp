#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/driver.h"
#include "internal/collectors/mysql/mysql.h"

namespace zelvora::collectors::mysql {
namespace {

// Building reads the string and contacts nobody, so there is nothing for
// the build's token to end.
Result<std::unique_ptr<DBCollector>> Make(const std::string& url, const cancel::Token&) { return New(url); }

void SetUp(const TakenEnvironment&) { InitLibrary(); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, SetUp, Make, "mysql"};

}  // namespace zelvora::collectors::mysql
