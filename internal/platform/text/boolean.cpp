/*
 * Matches a text against small tables of words: the exact "true" and "false" first, then each
 * table the caller's BoolSpellings switches on. The first match returns its value; nothing is
 * trimmed, so " true" matches no table and gives nullopt.
 */
#include "internal/platform/text/boolean.h"

#include "internal/platform/text/ascii.h"

namespace zelvora::text {
namespace {

struct Word {
  std::string_view text;
  bool value;
};

constexpr Word kWords[] = {{"true", true}, {"false", false}};
constexpr Word kDigits[] = {{"1", true}, {"0", false}};
constexpr Word kCapitals[] = {{"TRUE", true}, {"True", true}, {"FALSE", false}, {"False", false}};
constexpr Word kFolded[] = {{"true", true}, {"yes", true}, {"on", true}, {"false", false}, {"no", false}, {"off", false}};

}  // namespace

std::optional<bool> ParseBool(std::string_view s, BoolSpellings spellings) {
  for (const Word& w : kWords) {
    if (s == w.text) return w.value;
  }
  if (spellings.digits) {
    for (const Word& w : kDigits) {
      if (s == w.text) return w.value;
    }
  }
  if (spellings.capitals) {
    for (const Word& w : kCapitals) {
      if (s == w.text) return w.value;
    }
  }
  // kFolded holds no digits, so anyCase alone still refuses "1"; a mixed spelling such as "tRUE"
  // passes only here.
  if (spellings.anyCase) {
    for (const Word& w : kFolded) {
      if (EqualFoldASCII(s, w.text)) return w.value;
    }
  }
  return std::nullopt;
}

}  // namespace zelvora::text
