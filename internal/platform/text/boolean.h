// Boolean words as configuration texts and connection strings write them.
// Every grammar accepts "true" and "false"; each adds its own other
// spellings, so the caller names which, and words its own error.
#pragma once

#include <optional>
#include <string_view>

namespace zelvora::text {

struct BoolSpellings {
  bool digits = false;      // "1" and "0"
  bool capitals = false;    // "TRUE", "True", "FALSE" and "False"
  bool anyCase = false;     // the words in any ASCII letter case, "yes"/"on" and "no"/"off" too
};

// The value `s` spells under `spellings`; nullopt for any other text (the
// empty one included).
[[nodiscard]] std::optional<bool> ParseBool(std::string_view s, BoolSpellings spellings = {});

}  // namespace zelvora::text
