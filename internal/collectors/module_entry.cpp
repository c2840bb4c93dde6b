// The exported entry of one engine module; built once per engine with
// ZELVORA_ENGINE naming the engine's namespace.
#include "internal/collectors/module.h"

namespace zelvora::collectors::ZELVORA_ENGINE {
extern const Module kModule;
}  // namespace zelvora::collectors::ZELVORA_ENGINE

extern "C" __attribute__((visibility("default"))) const zelvora::collectors::Module* zelvora_engine_v1() {
  return &zelvora::collectors::ZELVORA_ENGINE::kModule;
}
