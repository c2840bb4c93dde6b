/*
 * Runs tables of argument lists through a FlagSet and compares the outcome, the stored values, the
 * leftovers and the exact usage text. One table covers a string option, the other adds a switch
 * beside it. Each case registers its options on a new FlagSet with new variables, so nothing
 * carries over from the case before. A wrong outcome ends the whole test, since the checks after
 * it depend on that outcome.
 */
#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

namespace zelvora::flags {
namespace {

// The first "(default ...)" belongs to the usage string given at registration; the second, in
// quotes, is added by Usage() because the default is not empty.
constexpr char kUsage[] =
    "Usage of zelvora:\n"
    "  -db-config string\n"
    "    \tpath to databases.json (default /etc/zelvora/databases.json, or $ZELVORA_DB_CONFIG) "
    "(default \"/from/env.json\")\n";

struct Case {
  std::string name;
  std::vector<std::string> args;
  Outcome want;
  std::string wantPath;                  // for kOK
  std::vector<std::string> wantRest;     // for kOK
  std::string wantOutput;                // for kHelp and kError
};

// The error rows also fix how an option is named back: "--bogus=1" is reported as -bogus, with one
// dash and without its value, while the syntax error for "---db-config" repeats the argument as
// typed.
TEST(FlagsTest, FormsOutcomesAndTexts) {
  const std::string dflt = "/from/env.json";
  const std::vector<Case> cases = {
      {"no arguments keeps the default", {}, Outcome::kOK, dflt, {}, ""},
      {"one dash, next argument", {"-db-config", "/b"}, Outcome::kOK, "/b", {}, ""},
      {"one dash, equals", {"-db-config=/b"}, Outcome::kOK, "/b", {}, ""},
      {"two dashes, next argument", {"--db-config", "/b"}, Outcome::kOK, "/b", {}, ""},
      {"two dashes, equals", {"--db-config=/b"}, Outcome::kOK, "/b", {}, ""},
      {"equals with empty value", {"-db-config="}, Outcome::kOK, "", {}, ""},
      {"value may start with a dash", {"-db-config", "-x"}, Outcome::kOK, "-x", {}, ""},
      {"last one wins", {"-db-config", "/a", "-db-config=/b"}, Outcome::kOK, "/b", {}, ""},
      {"stops at the first non-option", {"-db-config", "x", "db", "-bogus"}, Outcome::kOK, "x", {"db", "-bogus"}, ""},
      {"stops after --", {"--", "-db-config", "/b"}, Outcome::kOK, dflt, {"-db-config", "/b"}, ""},
      {"a lone dash is not an option", {"-", "-bogus"}, Outcome::kOK, dflt, {"-", "-bogus"}, ""},
      {"-h", {"-h"}, Outcome::kHelp, "", {}, kUsage},
      {"-help", {"-help"}, Outcome::kHelp, "", {}, kUsage},
      {"--help", {"--help"}, Outcome::kHelp, "", {}, kUsage},
      {"help after a good option", {"-db-config", "/b", "-h"}, Outcome::kHelp, "", {}, kUsage},
      {"undefined option", {"-bogus"}, Outcome::kError, "", {},
       std::string("flag provided but not defined: -bogus\n") + kUsage},
      {"undefined option with two dashes and a value", {"--bogus=1"}, Outcome::kError, "", {},
       std::string("flag provided but not defined: -bogus\n") + kUsage},
      {"missing value", {"-db-config"}, Outcome::kError, "", {},
       std::string("flag needs an argument: -db-config\n") + kUsage},
      {"three dashes", {"---db-config"}, Outcome::kError, "", {}, std::string("bad flag syntax: ---db-config\n") + kUsage},
      {"empty name with equals", {"-=x"}, Outcome::kError, "", {}, std::string("bad flag syntax: -=x\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    FlagSet fs("zelvora");
    fs.String("db-config", &path, dflt,
              "path to databases.json (default /etc/zelvora/databases.json, or $ZELVORA_DB_CONFIG)");
    // Checked before Parse, because the no-arguments case alone could not tell when the default
    // was written.
    EXPECT_EQ(path, dflt) << "the default is stored at registration";
    Outcome got = fs.Parse(c.args);
    ASSERT_EQ(got, c.want);
    // The path is left unchecked after help or an error: in "help after a good option" it already
    // holds "/b", while that row leaves wantPath empty.
    if (got == Outcome::kOK) {
      EXPECT_EQ(path, c.wantPath);
      EXPECT_EQ(fs.Args(), c.wantRest);
      EXPECT_EQ(fs.Output(), "");
    } else {
      EXPECT_EQ(fs.Output(), c.wantOutput);
    }
  }
}

// A switch must never swallow the argument after it, and a value it cannot
// read must be a usage error rather than silently false.
TEST(FlagsTest, SwitchFormsAndTexts) {
  // The empty default of -db-config adds no "(default ...)" here, and -json has no "string" after
  // its name.
  constexpr char kSwitchUsage[] =
      "Usage of zelvora check:\n"
      "  -db-config string\n"
      "    \tpath\n"
      "  -json\n"
      "    \tone JSON document\n";
  struct SwitchCase {
    std::string name;
    std::vector<std::string> args;
    Outcome want;
    bool wantOn;
    std::string wantPath;
    std::vector<std::string> wantRest;
    std::string wantOutput;
  };
  // In "=false turns it off again" the switch goes from false to true and back to false, so the
  // last occurrence decides, as with string options.
  const std::vector<SwitchCase> cases = {
      {"absent is off", {}, Outcome::kOK, false, "", {}, ""},
      {"one dash", {"-json"}, Outcome::kOK, true, "", {}, ""},
      {"two dashes", {"--json"}, Outcome::kOK, true, "", {}, ""},
      {"does not take the next argument", {"--json", "extra"}, Outcome::kOK, true, "", {"extra"}, ""},
      {"beside a string option", {"--json", "-db-config", "/b"}, Outcome::kOK, true, "/b", {}, ""},
      {"=false turns it off again", {"-json", "-json=false"}, Outcome::kOK, false, "", {}, ""},
      {"=1", {"-json=1"}, Outcome::kOK, true, "", {}, ""},
      {"=0", {"-json=0"}, Outcome::kOK, false, "", {}, ""},
      {"unreadable value", {"-json=yes"}, Outcome::kError, false, "", {},
       std::string("invalid boolean value \"yes\" for -json\n") + kSwitchUsage},
      {"help lists the switch without a type", {"-h"}, Outcome::kHelp, false, "", {}, kSwitchUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    // Starts true so that the check below proves Bool() wrote false.
    bool on = true;
    FlagSet fs("zelvora check");
    fs.String("db-config", &path, "", "path");
    fs.Bool("json", &on, "one JSON document");
    EXPECT_FALSE(on) << "a switch starts off";
    Outcome got = fs.Parse(c.args);
    ASSERT_EQ(got, c.want);
    if (got == Outcome::kOK) {
      EXPECT_EQ(on, c.wantOn);
      EXPECT_EQ(path, c.wantPath);
      EXPECT_EQ(fs.Args(), c.wantRest);
    } else {
      // Compared whole, so the complaint has to come first, with the full usage text after it.
      EXPECT_EQ(fs.Output(), c.wantOutput);
    }
  }
}

}  // namespace
}  // namespace zelvora::flags
