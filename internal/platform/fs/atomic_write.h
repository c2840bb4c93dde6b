// Replacing a small file that others read at any moment (a list the agent
// reloads, a setting an operator edits) so that no reader ever sees half of
// it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::fs {

// Replaces the file at `path` with `bytes`. Missing parent directories are
// created with mode 0755 (less the umask). The bytes go to a temporary file
// beside the target, which is synced and then renamed over it, so a reader
// sees the old file or the new one and never a part of either. The new file
// takes the mode of the one it replaces and, when the caller is root, its
// owner and group; with no file there its mode is exactly `newFileMode` (the
// umask does not apply). A symbolic link at `path` stays in place and the
// file it points to is replaced; a link in a sticky world-writable directory
// is refused (see CheckLinksFollowable). On failure the old file is untouched, no
// temporary file is left, and the error reads "<op> <path>: <reason>". Not
// safe against another writer of the same file at the same time: the last
// rename wins.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode);

// Fails when the symbolic links at the last component of `path` lead through
// a link that the kernel's protected-symlinks rule would not follow: one in a
// sticky directory that anyone may write to, owned neither by the user
// running this nor by root nor by the directory's owner. Such a link may have
// been planted by another user; WriteFileAtomically refuses it too, since it
// reads the links by hand and the kernel's rule (where it is on at all) never
// sees them. The error reads "follow <link>: <reason>". Any other trouble
// along the links passes, for the caller's own open to report as it does.
[[nodiscard]] Status CheckLinksFollowable(const std::string& path);

}  // namespace zelvora::fs
