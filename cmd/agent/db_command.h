// The `db` administration command: adds, replaces, removes and lists the
// database monitors in the monitor list file, then ends. It needs none of the
// agent's variables; ZELVORA_DB_CONFIG, when set, names the file.
//
// Each function prints its confirmation to standard output and its complaints
// to standard error (failures to read or write the file as log lines), and
// returns the process's exit status: 0 on success, 1 otherwise.
#pragma once

#include <string>
#include <vector>

namespace zelvora {

// Runs the command for the arguments that followed "db":
// [--db-config PATH] add DRIVER URL | remove DRIVER | list.
[[nodiscard]] int RunDBCommand(const std::vector<std::string>& args);

// Points the first monitor with this driver at `url`, or appends one.
[[nodiscard]] int DBAdd(const std::string& path, const std::string& driver, const std::string& url);
// Drops every monitor with this driver; writes the file even when none matched.
[[nodiscard]] int DBRemove(const std::string& path, const std::string& driver);
// Prints the monitors in the file's own format, every connection string as
// text::MaskConnection shows it (no password or secret value), so the
// listing can be shown to others; the file is left as it is.
[[nodiscard]] int DBList(const std::string& path);

}  // namespace zelvora
