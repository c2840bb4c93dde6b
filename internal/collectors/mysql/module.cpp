#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/driver.h"
#include "internal/collectors/mysql/mysql.h"

namespace zelvora::collectors::mysql {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url) { return New(url); }

void SetUp(const TakenEnvironment&) { InitLibrary(); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, SetUp, Make, "mysql"};

}  // namespace zelvora::collectors::mysql
