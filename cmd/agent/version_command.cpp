#include "cmd/agent/version_command.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/dbmanager/built_modules.h"
#include "internal/dbmanager/module_file.h"
#include "internal/dbmanager/registry.h"
#include "internal/version/version.h"

namespace zelvora::versioncmd {
namespace {

// Notes are padded to their segment's alignment: 4 for the classic ones, 8
// where the linker put them beside GNU property notes.
size_t Padded(size_t n, size_t align) { return (n + align - 1) / align * align; }

// The build id among the notes of one PT_NOTE segment, or "".
std::string BuildIDInNotes(const unsigned char* notes, size_t size, size_t align) {
  size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof header);
    const size_t name = at + sizeof header;
    const size_t desc = name + Padded(header.n_namesz, align);
    const size_t next = desc + Padded(header.n_descsz, align);
    if (desc > size || desc + header.n_descsz > size) return {};
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0) {
      std::string hex;
      for (size_t i = 0; i < header.n_descsz; i++) hex += fmt::format("{:02x}", notes[desc + i]);
      return hex;
    }
    at = next;
  }
  return {};
}

int ExecutableBuildID(dl_phdr_info* info, size_t, void* out) {
  // The first object reported is the executable itself; stop there either way.
  auto* id = static_cast<std::string*>(out);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && id->empty(); i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    *id = BuildIDInNotes(notes, ph.p_memsz, ph.p_align == 8 ? 8 : 4);
  }
  return 1;
}

}  // namespace

std::string BuildID() {
  std::string id;
  ::dl_iterate_phdr(ExecutableBuildID, &id);
  return id;
}

std::string EngineLine(const collectors::Driver& driver, std::string_view engineDirectory, CheckedModules& kept) {
  const std::string_view name = driver.listed[0];
  if (driver.module.empty()) return fmt::format("{}: built in", name);
  if (engineDirectory.empty()) return fmt::format("{}: module not looked for: /proc/self/exe unreadable", name);
  const std::string path = fmt::format("{}/{}.so", engineDirectory, driver.module);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fmt::format("{}: module missing ({})", name, path);
  // The same check the agent makes before it maps a module.
  auto file = dbmanager::ModuleFile::Open(path, driver.module, dbmanager::BuiltModules());
  if (!file) return fmt::format("{}: module refused: {}", name, file.error().message);
  kept.push_back(std::make_unique<dbmanager::ModuleFile>(std::move(*file)));
  const std::string loadPath = kept.back()->LoadPath();
  // Loaded as the agent loads it: what fails to resolve is the client
  // library the module links. Never closed; the process ends soon.
  if (::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) {
    return driver.clientPackage.empty() ? fmt::format("{}: module present, no client library needed", name)
                                        : fmt::format("{}: module present, client library present", name);
  }
  const char* why = ::dlerror();
  std::string reason = why != nullptr ? why : loadPath;
  // The loader names the module by its descriptor; the operator knows its path.
  if (reason.starts_with(loadPath)) reason.replace(0, loadPath.size(), path);
  if (driver.clientPackage.empty()) return fmt::format("{}: module present, does not load: {}", name, reason);
  return fmt::format("{}: module present, client library missing (install {}): {}", name, driver.clientPackage,
                     reason);
}

int RunCommand() {
  const std::string_view release = version::Version();
  std::printf("zelvora %.*s\n", static_cast<int>(release.size()), release.data());
  const std::string id = BuildID();
  std::printf("build %s\n", id.empty() ? "unknown" : id.c_str());
  const std::string dir = dbmanager::EngineDirectory();
  CheckedModules kept;
  for (const collectors::Driver* d : dbmanager::Drivers()) {
    std::printf("%s\n", EngineLine(*d, dir, kept).c_str());
  }
  return 0;
}

}  // namespace zelvora::versioncmd
