#include "internal/dbmanager/registry.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "internal/collectors/mongodb/driver.h"
#include "internal/collectors/mysql/driver.h"
#include "internal/collectors/postgres/driver.h"
#include "internal/collectors/redis/driver.h"
#include "internal/collectors/sqlite/driver.h"
#include "internal/dbmanager/built_modules.h"
#include "internal/dbmanager/module_file.h"
#include "internal/platform/text/quote.h"

namespace zelvora::dbmanager {
namespace {

// The one table: an engine is one line here.
constexpr std::array<const collectors::Driver*, 5> kDrivers = {
    &collectors::mysql::kDriver,   &collectors::postgres::kDriver, &collectors::redis::kDriver,
    &collectors::mongodb::kDriver, &collectors::sqlite::kDriver,
};

// Each engine's module once loaded (or linked) and set up. The mutex is held
// through loading and set-up, so a second build waits for the first.
struct Loaded {
  std::mutex mu;
  // These arrays share their index with kDrivers, so slot i in each belongs to the same engine.
  std::array<collectors::TakenEnvironment, kDrivers.size()> taken;
  std::array<const collectors::Module*, kDrivers.size()> linked{};
  // Null until the engine's set-up has finished; from then on Ready returns this pointer without
  // loading again.
  std::array<const collectors::Module*, kDrivers.size()> ready{};
};

Loaded& State() {
  static Loaded state;
  return state;
}

Result<const collectors::Module*> Open(const collectors::Driver& d) {
  std::string dir = EngineDirectory();
  if (dir.empty()) return Err("engine directory unknown: /proc/self/exe unreadable");
  std::string path = fmt::format("{}/{}.so", dir, d.module);
  // The file is checked before the loader maps any of it: mapping a file
  // runs its constructors, and a truncated one faults right there.
  auto file = ModuleFile::Open(path, d.module, BuiltModules());
  ZELVORA_TRY(file);
  // A module loaded earlier through a descriptor number this file now has
  // would be handed out for its name instead of loading this file.
  for (size_t moves = 0; moves <= kDrivers.size(); moves++) {
    void* earlier = ::dlopen(file->LoadPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (earlier == nullptr) break;
    ::dlclose(earlier);
    if (auto moved = file->Renumber(); !moved) {
      return Errf("engine module not loaded (reinstall zelvora): {}: {}", path, moved.error().message);
    }
  }
  const std::string loadPath = file->LoadPath();
  // Never closed: collectors built from it live until the process ends. The
  // descriptor may go once the file is mapped.
  void* handle = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // The module file is this build's own, so what is missing is the client
    // library it links (dlerror names it), which the package only
    // recommends. The loader names the module by its descriptor; the
    // operator knows it by its path.
    std::string reason = why != nullptr ? why : loadPath;
    if (reason.starts_with(loadPath)) reason.replace(0, loadPath.size(), path);
    std::string install = !d.clientPackage.empty() ? fmt::format("install {}", d.clientPackage)
                                                   : std::string("reinstall zelvora");
    return Errf("engine module not loaded ({}): {}", install, reason);
  }
  using Entry = const collectors::Module* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zelvora_engine_v1"));
  const collectors::Module* m = entry != nullptr ? entry() : nullptr;
  if (m == nullptr || m->abi != collectors::kModuleABI || std::string_view(m->build) != ZELVORA_VERSION ||
      m->make == nullptr) {
    return Errf("engine module {} is not from this build of zelvora (reinstall zelvora)", path);
  }
  if (m->engine == nullptr || std::string_view(m->engine) != d.module) {
    return Errf("engine module {} holds the {} engine, not {} (reinstall zelvora)", path,
                m->engine != nullptr ? text::Quote(m->engine) : std::string("unnamed"), d.module);
  }
  return m;
}

Result<const collectors::Module*> Ready(size_t index) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.ready[index] != nullptr) return s.ready[index];
  const collectors::Driver& d = *kDrivers[index];
  // A linked module wins over the built-in one, and the disk is searched when there is neither.
  const collectors::Module* m = s.linked[index] != nullptr ? s.linked[index] : d.builtIn;
  if (m == nullptr) {
    auto opened = Open(d);
    ZELVORA_TRY(opened);
    m = *opened;
  }
  if (m->setUp != nullptr) m->setUp(s.taken[index]);
  // Stored last, so an engine whose module failed to open stays null and the next build attempt
  // tries it again.
  s.ready[index] = m;
  return m;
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
  // An engine with one name leaves its second slot empty, and an empty name would match that slot
  // and return its code.
  if (name.empty()) return 0;
  for (const auto* d : kDrivers) {
    if (name == d->listed[0] || name == d->listed[1]) return d->wireCode;
  }
  return 0;
}

Result<std::unique_ptr<collectors::DBCollector>> NewCollector(const std::string& driver, const std::string& url,
                                                              const cancel::Token& build) {
  for (size_t i = 0; i < kDrivers.size(); i++) {
    if (!kDrivers[i]->Accepts(driver)) continue;
    auto module = Ready(i);
    ZELVORA_TRY(module);
    return (*module)->make(url, build);
  }
  return Errf("unknown driver {} (supported: {})", text::Quote(driver), SupportedNames());
}

std::string EngineDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without its own path the process knows no fixed place to load from.
  if (ec || !exe.is_absolute()) return {};
  std::filesystem::path dir = exe.parent_path();
  // A binary run from the build tree uses the modules built beside it. Elsewhere the path is
  // relative to the binary: one in /usr/bin gives /usr/lib/zelvora/engines.
  if (dir == std::filesystem::path(ZELVORA_BUILD_DIR)) return ZELVORA_ENGINE_BUILD_DIR;
  return (dir / ".." / "lib" / "zelvora" / "engines").lexically_normal().string();
}

void TakeEnvironments() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  for (size_t i = 0; i < kDrivers.size(); i++) {
    std::string_view prefix = kDrivers[i]->environmentPrefix;
    if (prefix.empty()) continue;
    for (char** e = environ; *e != nullptr; e++) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || !entry.substr(0, eq).starts_with(prefix)) continue;
      s.taken[i].emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : s.taken[i]) ::unsetenv(name.c_str());
  }
  // Removed whether or not the engine is ever used: a library that is loaded
  // later reads the environment as it then stands.
  for (const auto* d : kDrivers) {
    for (std::string_view name : d->withheldVariables) ::unsetenv(std::string(name).c_str());
  }
}

// A name that no engine accepts changes nothing, and a null module makes Ready fall back to the
// built-in or on-disk one.
void LinkModule(std::string_view driver, const collectors::Module* module) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  for (size_t i = 0; i < kDrivers.size(); i++) {
    if (kDrivers[i]->Accepts(driver)) s.linked[i] = module;
  }
}

}  // namespace zelvora::dbmanager
