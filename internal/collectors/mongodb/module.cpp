#include "internal/collectors/mongodb/driver.h"
#include "internal/collectors/mongodb/mongodb.h"

namespace zelvora::collectors::mongodb {
namespace {

Result<std::unique_ptr<DBCollector>> Make(const std::string& url) { return New(url); }

}  // namespace

// Loading the client library created its counters file; the set-up removes
// it at once.
const Module kModule{kModuleABI, ZELVORA_VERSION, ForgetCounterFile, Make};

}  // namespace zelvora::collectors::mongodb
