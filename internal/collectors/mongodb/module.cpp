#include "internal/collectors/mongodb/driver.h"
#include "internal/collectors/mongodb/mongodb.h"

namespace zelvora::collectors::mongodb {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url, const cancel::Token& build) { return New(url, build); }

// Loading the client library created its counters file; it goes at once.
void SetUp(const TakenEnvironment&) { ForgetCounterFile(); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, SetUp, Make, "mongodb"};

}  // namespace zelvora::collectors::mongodb
