#include "internal/dbmanager/registry.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "internal/collectors/mongodb/driver.h"
#include "internal/collectors/mysql/driver.h"
#include "internal/collectors/postgres/driver.h"
#include "internal/collectors/redis/driver.h"
#include "internal/collectors/sqlite/driver.h"
#include "internal/platform/text/quote.h"

namespace zelvora::dbmanager {
namespace {

// The one table: an engine is one line here.
constexpr std::array<const collectors::Driver*, 5> kDrivers = {
    &collectors::mysql::kDriver,   &collectors::postgres::kDriver, &collectors::redis::kDriver,
    &collectors::mongodb::kDriver, &collectors::sqlite::kDriver,
};

// Which engines have had their set-up; guarded by the mutex, which is held
// through the set-up itself so a second build waits for the first.
struct SetUps {
  std::mutex mu;
  std::array<bool, kDrivers.size()> done{};
};

SetUps& SetUpState() {
  static SetUps state;
  return state;
}

void SetUpOnce(size_t index) {
  auto& s = SetUpState();
  std::lock_guard lock(s.mu);
  if (s.done[index]) return;
  if (kDrivers[index]->setUp != nullptr) kDrivers[index]->setUp();
  s.done[index] = true;
}

}  // namespace

std::span<const collectors::Driver* const> Drivers() { return kDrivers; }

std::string SupportedNames() {
  std::string out;
  for (const auto* d : kDrivers) {
    for (std::string_view name : d->listed) {
      if (name.empty()) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
  }
  return out;
}

uint8_t DriverID(std::string_view name) {
  if (name.empty()) return 0;
  for (const auto* d : kDrivers) {
    if (name == d->listed[0] || name == d->listed[1]) return d->wireCode;
  }
  return 0;
}

Result<std::unique_ptr<collectors::DBCollector>> NewCollector(const std::string& driver, const std::string& url) {
  for (size_t i = 0; i < kDrivers.size(); i++) {
    if (!kDrivers[i]->Accepts(driver)) continue;
    SetUpOnce(i);
    return kDrivers[i]->make(url);
  }
  return Errf("unknown driver {} (supported: {})", text::Quote(driver), SupportedNames());
}

}  // namespace zelvora::dbmanager
