#include "internal/collectors/postgres/driver.h"
#include "internal/collectors/postgres/postgres.h"

namespace zelvora::collectors::postgres {
namespace {

// Building reads the string and contacts nobody, so there is nothing for
// the build's token to end.
Result<std::unique_ptr<DBCollector>> Make(const std::string& url, const cancel::Token&) { return New(url); }

void SetUp(const TakenEnvironment& taken) { AdoptEnvironment(taken); }

}  // namespace

const Module kModule{kModuleABI, ZELVORA_VERSION, SetUp, Make, "postgres"};

}  // namespace zelvora::collectors::postgres
