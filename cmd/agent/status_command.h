// The `status` command: reads the status file a running agent keeps and
// tells, in the convention of monitoring plugins, how the agent is doing.
// It needs none of the agent's variables, so any user who may read the
// file may run it (from a plugin runner, say). The file holds only masked
// texts; nothing here unmasks or adds any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/status/status.h"

namespace zelvora::statuscmd {

// Where the status is read when no option names a file: $ZELVORA_STATUS_FILE
// when set and not empty, else the service's runtime directory.
inline constexpr const char* kDefaultPath = "/run/zelvora/status.json";

// What the command found at a path.
struct Finding {
  status::Verdict verdict = status::Verdict::kUnknown;
  // The first line without its verdict: the summary, or why there is none.
  std::string headline;
  std::optional<status::Document> doc;  // the document as read, when one was
};

// Reads the file at `path` and judges it at `now`.
[[nodiscard]] Finding Inspect(const std::string& path, status::WallTime now);

// "OK: <summary>" and, when a document was read, a short report of it in
// sections, for a terminal; ends with a newline.
[[nodiscard]] std::string FormatText(const Finding& f, status::WallTime now);
// One JSON object {"verdict", "exit", "summary", "status"} and a newline;
// "status" is null when no document was read.
[[nodiscard]] std::string FormatJSON(const Finding& f);

// The command for the arguments that followed "status": [--json]
// [--status-file PATH]. Returns the plugin exit status: 0 OK, 1 WARNING, 2
// CRITICAL, 3 UNKNOWN (also for a usage error); 0 for --help.
[[nodiscard]] int RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelvora::statuscmd
