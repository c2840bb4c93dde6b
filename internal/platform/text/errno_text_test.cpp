/*
 * Checks SystemReason and LowerReason side by side on the same errno values, against the C
 * library's exact wording.
 */
#include "internal/platform/text/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelvora::text {
namespace {

TEST(ErrnoTextTest, SystemWordingKeepsItsCapitalAndLowerWordingDropsItUnlessAnAcronym) {
  struct Case {
    const char* name;
    int err;
    const char* wantSystem;
    const char* wantLower;
  };
  // EDOTDOT is a Linux errno value. Its text has a capital "F" second, so LowerReason keeps the
  // "R"; "No such" has a small "o" there, so its "N" is lowered.
  const Case cases[] = {
      {"no such file", ENOENT, "No such file or directory", "no such file or directory"},
      {"refused", ECONNREFUSED, "Connection refused", "connection refused"},
      {"permission", EACCES, "Permission denied", "permission denied"},
      {"acronym kept", EDOTDOT, "RFS specific error", "RFS specific error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SystemReason(c.err), c.wantSystem);
    EXPECT_EQ(LowerReason(c.err), c.wantLower);
  }
}

}  // namespace
}  // namespace zelvora::text
