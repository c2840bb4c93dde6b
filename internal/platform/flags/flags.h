// A command-line option parser for the agent's string options. Options take
// one or two leading dashes and their value either after "=" or as the next
// argument; parsing stops at the first argument that is not an option, or
// after "--". "-h", "-help" and "--help" ask for the usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelvora::flags {

enum class Outcome {
  kOK,     // options parsed; Args() holds what was left over
  kHelp,   // help was asked for: print Output() and exit 0
  kError,  // a bad option: print Output() (complaint and usage) and exit 2
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a string option. `*target` receives `defaultValue` at once and
  // the option's value when it is given; `target` must outlive Parse.
  void String(std::string name, std::string* target, std::string defaultValue, std::string usage);
  // Registers a switch, false until given. "-name" alone sets it and never
  // takes the next argument; "-name=true" and "-name=false" (or 1 and 0) set
  // it either way.
  void Bool(std::string name, bool* target, std::string usage);

  // Text printed after the options in the usage, e.g. the other commands
  // the program takes.
  void Epilogue(std::string text) { epilogue_ = std::move(text); }

  Outcome Parse(const std::vector<std::string>& args);

  // Text to print on standard error after kHelp or kError.
  [[nodiscard]] const std::string& Output() const { return output_; }
  // Arguments left after the options.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  [[nodiscard]] std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string* target;  // null for a switch
    bool* boolTarget;     // null for a string option
    std::string defaultValue;
    std::string usage;
  };
  Outcome Fail(const std::string& complaint);
  Option* Find(const std::string& name);

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  std::string output_;
  std::string epilogue_;
};

// Parses a command's options: after kHelp or kError prints Output() on
// standard error and returns the status to exit with (0 or 2); empty when the
// command goes on with Args().
std::optional<int> ParseCommandLine(FlagSet& options, const std::vector<std::string>& args);

}  // namespace zelvora::flags
