// The monitor list file: a JSON array of {"driver", "url"} objects naming the
// databases the agent watches. Read by the manager on every reload and by the
// db command, written only by the db command.
//
// An empty list exists in two kinds, and the kind survives a round trip: "no
// list at all" (the file was missing or held "null"), written back as "null",
// and "a list that happens to be empty" (the file held "[]" or entries that were
// since removed), written back as "[]". EntryList::wasNull carries the kind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::dbmanager {

// One monitor: a driver name and the connection string handed to its collector.
struct Entry {
  std::string driver;
  std::string url;

  bool operator==(const Entry&) const = default;
};

// A key of an entry that is neither "driver" nor "url" in any case (a typo
// such as "drvier", most likely): skipped with its value, and told to whoever
// shows the list to an operator.
struct SkippedKey {
  size_t entry = 0;  // 1-based position of the entry in the file
  std::string key;   // as written

  bool operator==(const SkippedKey&) const = default;
};

struct EntryList {
  std::vector<Entry> list;  // in file order
  // True when there never was a list: the file was missing or held "null".
  // Only matters while `list` is empty: it is then written as "null" rather
  // than "[]". Code that builds a list from another keeps the flag it read.
  bool wasNull = false;
};

// Parses the file's bytes. The top level must be an array of objects, or null.
// Keys are matched to "driver" and "url" regardless of letter case, the later
// of two equal keys wins, other keys (and whatever they hold) are skipped; the
// value of "driver" or "url" must be a string. Anything else, an empty text
// included, fails with a message giving the position and the reason. A UTF-8
// byte order mark at the start is skipped.
// With `skipped`, the keys skipped are stored there (replacing what it held),
// in file order and each once per entry: only keys of the entries
// themselves, not those inside a skipped value.
[[nodiscard]] Result<EntryList> ParseEntries(std::string_view bytes, std::vector<SkippedKey>* skipped = nullptr);

// The most bytes a monitor list may hold; a real one is a few kilobytes.
inline constexpr size_t kMaxListBytes = size_t{1} << 20;

// Reads and parses the file at `path`. A missing file is an empty list with
// wasNull set, not an error. Only a regular file of at most kMaxListBytes is
// read (see fs::ReadRegularFile): anything else at the path, a FIFO or a
// device included, fails at once, as does any other failure to read, with
// "<op> <path>: <reason>". A symbolic link the kernel's protected-symlinks
// rule would not follow is not read through (fs::CheckLinksFollowable).
// `skipped` as for ParseEntries (left empty for a missing file).
[[nodiscard]] Result<EntryList> ReadEntries(const std::string& path, std::vector<SkippedKey>* skipped = nullptr);

// The file's bytes for `entries`: the array indented by two spaces per level,
// "driver" before "url", no newline at the end; "null" or "[]" when empty.
[[nodiscard]] std::string EncodeEntries(const EntryList& entries);

// Replaces the file at `path` with EncodeEntries(entries) through
// fs::WriteFileAtomically (see there: parent directories, symbolic links,
// owner, what a reader sees, what a failure leaves). A new file is 0600, as
// the list holds passwords; an existing one keeps its mode.
[[nodiscard]] Status WriteEntries(const std::string& path, const EntryList& entries);

}  // namespace zelvora::dbmanager
