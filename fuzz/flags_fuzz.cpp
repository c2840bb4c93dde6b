// The option parser, with the input split on NUL bytes into arguments and the
// agent's own option registered. Whatever the arguments, it ends in one of
// its three outcomes; a success leaves a tail of the arguments unparsed, and
// help or an error always has text to print.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/flags/flags.h"

using zelvora::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = zelvora::fuzz::AsText(data, size);
  std::vector<std::string> args;
  if (!in.empty()) {
    for (;;) {
      size_t nul = in.find('\0');
      args.emplace_back(in.substr(0, nul));
      if (nul == std::string_view::npos) break;
      in.remove_prefix(nul + 1);
    }
  }

  std::string dbConfig;
  std::string other;
  zelvora::flags::FlagSet set("zelvora");
  set.String("db-config", &dbConfig, "/etc/zelvora/db.json", "monitor list file");
  set.String("x", &other, "", "a second option, without a default");

  switch (set.Parse(args)) {
    case zelvora::flags::Outcome::kOK: {
      const auto& rest = set.Args();
      Check(rest.size() <= args.size(), "no more left over than given");
      for (size_t i = 0; i < rest.size(); i++) {
        Check(rest[i] == args[args.size() - rest.size() + i], "what is left over is the tail of the arguments");
      }
      Check(set.Output().empty(), "success prints nothing");
      break;
    }
    case zelvora::flags::Outcome::kHelp:
      Check(set.Output() == set.Usage(), "help prints the usage");
      break;
    case zelvora::flags::Outcome::kError:
      Check(set.Output().size() > set.Usage().size(), "an error prints a complaint and the usage");
      break;
  }
  return 0;
}
