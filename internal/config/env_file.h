// Environment files in the syntax the service manager reads for the agent's
// unit (EnvironmentFile=), so that a one-shot run can be given exactly the
// variables the service gets.
//
// One NAME=value per line; blank lines and lines whose first non-blank
// character is '#' or ';' are comments. A value is trimmed of surrounding
// blanks; unquoted, a backslash keeps the next character and a backslash at
// the end of a line joins the next line; in '...' every character is kept;
// in "..." a backslash escapes only " \ ` $ and a line end. Quoted and
// unquoted pieces next to each other make one value. Lines without "=" are
// ignored; so are names that are not [A-Za-z_][A-Za-z0-9_]* (an "export "
// prefix included) and values that are not UTF-8, as the service manager
// ignores them: each such line gets a note.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::config {

struct EnvFile {
  struct Assignment {
    std::string name;
    std::string value;
  };
  std::vector<Assignment> assignments;  // in file order; a later one of a name wins
  // "line N: ..." for what was ignored or read in a way the writer may not
  // have meant. Never quotes a value: the file holds the API token.
  std::vector<std::string> notes;
};

// Parses the bytes of an environment file. Fails only on a NUL byte, which
// no text file holds.
[[nodiscard]] Result<EnvFile> ParseEnvFile(std::string_view text);

}  // namespace zelvora::config
