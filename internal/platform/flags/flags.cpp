/*
 * Registers options against variables the caller owns, then scans the arguments from left to right
 * and writes each value through the stored pointer as soon as it is read. Values written before a
 * bad option or a help request therefore stay written. Parse clears the output and leftovers of an
 * earlier run but does not put the defaults back. ParseCommandLine turns the outcome into printed
 * text and an exit status.
 */
#include "internal/platform/flags/flags.h"

#include <fmt/format.h>

#include <cstdio>

#include "internal/platform/text/quote.h"

namespace zelvora::flags {

void FlagSet::String(std::string name, std::string* target, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  options_.push_back({std::move(name), target, nullptr, std::move(defaultValue), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  *target = false;
  options_.push_back({std::move(name), nullptr, target, "", std::move(usage)});
}

// The pointer leads into options_, so registering another option may invalidate it. With a name
// registered twice, the first one is found.
FlagSet::Option* FlagSet::Find(const std::string& name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& o : options_) {
    if (o.boolTarget != nullptr) {
      out += fmt::format("  -{}\n    \t{}\n", o.name, o.usage);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", o.name, o.usage);
    if (!o.defaultValue.empty()) out += fmt::format(" (default {})", text::Quote(o.defaultValue));
    out += "\n";
  }
  return out + epilogue_;
}

Outcome FlagSet::Fail(const std::string& complaint) {
  output_ = complaint + "\n" + Usage();
  return Outcome::kError;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  output_.clear();
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends parsing and is consumed
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    // Step past the option now, so that args[i] below is its possible value.
    i++;

    bool hasValue = false;
    std::string value;
    // Split at the first "=": "db-config=/b=c" gives the value "/b=c". The value is copied out
    // before resize cuts it off.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Option* option = Find(name);
    if (option == nullptr) {
      // Tried after the registered names, so a program may define its own -h or -help.
      if (name == "help" || name == "h") {
        output_ = Usage();
        return Outcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (option->boolTarget != nullptr) {
      if (!hasValue || value == "true" || value == "1") {
        *option->boolTarget = true;
      } else if (value == "false" || value == "0") {
        *option->boolTarget = false;
      } else {
        return Fail("invalid boolean value " + text::Quote(value) + " for -" + name);
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-db-config -x" stores "-x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return Fail("flag needs an argument: -" + name);
    *option->target = value;
  }
  // Reached on success alone, so Args() is empty after help or an error.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOK;
}

std::optional<int> ParseCommandLine(FlagSet& options, const std::vector<std::string>& args) {
  switch (options.Parse(args)) {
    case Outcome::kOK:
      return std::nullopt;
    case Outcome::kHelp:
      std::fputs(options.Output().c_str(), stderr);
      return 0;
    case Outcome::kError:
      std::fputs(options.Output().c_str(), stderr);
      return 2;
  }
  return 2;
}

}  // namespace zelvora::flags
