// Cheap reads of small local files (the /proc sources read on every tick):
// plain open()/read() into buffers the caller provides, so a read that fits
// allocates nothing. Not thread-safe; one File or LineReader per thread.
// ReadRegularFile is the careful reader for files an operator names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "internal/platform/result/result.h"

namespace zelvora::fs {

// A file opened read-only; the descriptor is closed when the File goes away.
class File {
 public:
  // Fails with "open <path>: <reason>".
  [[nodiscard]] static Result<File> Open(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads at most buf.size() bytes; 0 means end of file. Fails with
  // "read <path>: <reason>".
  [[nodiscard]] Result<size_t> Read(std::span<char> buf);

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Close();

  int fd_ = -1;
  std::string path_;  // only for error texts
};

// Splits a file into lines, each returned without its "\n" and without one
// "\r" before it; a last line without "\n" is still a line. A line must fit in
// the buffer: one that does not fails the reader. The file and the buffer must
// outlive the reader, and a returned line is valid only until the next call.
class LineReader {
 public:
  LineReader(File& file, std::span<char> buf) : file_(file), buf_(buf) {}

  // The next line, or no value at end of file.
  [[nodiscard]] Result<std::optional<std::string_view>> Next();

 private:
  File& file_;
  std::span<char> buf_;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes before this were searched for "\n" already
  size_t end_ = 0;      // end of the bytes read so far
  bool eof_ = false;
};

// Reads the whole file at path. The result views scratch when the file fits in
// it and overflow (which is overwritten) otherwise; it is valid while both
// live and are not modified.
[[nodiscard]] Result<std::string_view> ReadAll(const std::string& path, std::span<char> scratch,
                                               std::string& overflow);

// Why ReadRegularFile returned no bytes.
struct ReadFailure {
  enum class Kind {
    kMissing,     // nothing at the path (ENOENT when opening)
    kUnreadable,  // anything else: no permission, not a regular file, too large, an I/O error
  };
  Kind kind;
  // "<op> <path>: <reason>" with the reason in lower case, as it reads inside
  // a longer error line: "open /x: permission denied", "read /x: is a
  // directory", "read /x: not a regular file", "read /x: larger than 1 MiB".
  std::string message;
  // The reason alone ("not a regular file", "permission denied"), for a
  // caller that names the file its own way ("sslkey: not a regular file").
  std::string reason;
};

// The whole content of the regular file at `path`, which must hold at most
// `maxBytes` bytes. Made for files whose path comes from outside (a setting, a
// command line), where anything may stand: opening never waits (a FIFO with
// no writer), only a regular file is read (a FIFO, a device such as /dev/zero
// or a socket is refused before any read), and at most maxBytes + 1 bytes are
// ever read or held, whatever size the file claims to have. Safe to call from
// any thread.
[[nodiscard]] tl::expected<std::string, ReadFailure> ReadRegularFile(const std::string& path, size_t maxBytes);

// What the open descriptor showed of a regular file.
struct FileFacts {
  unsigned mode = 0;  // st_mode: type and permission bits
  unsigned owner = 0;  // uid
  uint64_t size = 0;  // the size the file system claims
};

// As above, and tells what the descriptor it read showed, for a caller that
// also judges the file by its mode or owner (a password file open to others):
// the facts belong to the bytes returned, whatever stands at the path since.
[[nodiscard]] tl::expected<std::string, ReadFailure> ReadRegularFile(const std::string& path, size_t maxBytes,
                                                                     FileFacts* facts);

// The checks ReadRegularFile makes before its first read, without reading:
// the path opens without waiting, is a regular file, and claims at most
// `maxBytes`. For a path handed on to a library that opens the file itself
// (a certificate file), where a FIFO would hold it for ever and a device
// feed it without end. Fails with ReadRegularFile's kinds and texts ("read
// <path>: not a regular file", "read <path>: larger than 1 MiB"). The file
// may be replaced after the check; a caller checks again right before the
// library opens it. Safe to call from any thread.
[[nodiscard]] tl::expected<FileFacts, ReadFailure> CheckRegularFile(const std::string& path, size_t maxBytes);

}  // namespace zelvora::fs
