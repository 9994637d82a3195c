#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// How WriteFileAtomic treats what is already at the path.
struct WriteOptions {
  // The mode of the new file, applied whatever the umask.
  mode_t Mode = 0600;
  // An existing file's owner and mode carry over to the new one (an
  // administrator's chown or chmod survives a save); an existing entry that
  // is not a regular file is then an error.
  bool KeepOwnerAndMode = false;
  // When the path is a symbolic link, the file it points to is replaced and
  // the link stays; otherwise the link itself is replaced.
  bool FollowSymlink = false;
};

// Writes data to a new temporary file beside path ("<path>.tmp-XXXXXX",
// created exclusively, never through a link), flushes it to disk and renames
// it over path, then syncs the folder: a crash leaves the old or the new
// file, never a cut one. Stale temporary files of the path that no save is
// writing are removed first (see RemoveStaleTempFiles). Writes to one path
// are serialised across threads. An error names the path and leaves no
// temporary file; when only the final rename failed, the error wraps
// ErrNotReplaced (the old file is still in place).
Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options);
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes the temporary files an interrupted save of path left behind
// ("<path>.tmp-*" and the older "<path>.tmp"; those of the link's target too
// when path is a symbolic link), which may hold secrets. Files that a save
// is still writing, in this process or another, are kept; so are folders.
// Returns how many were removed.
int RemoveStaleTempFiles(const std::string& path);

// What ReadFile reads at the most unless told otherwise: far above any state
// cache, far below what would exhaust the memory.
inline constexpr size_t kMaxStateFileBytes = size_t{256} << 20;

// The whole regular file (a link to one is followed). An error whose text
// names the path when it cannot be read ("open <path>: no such file or
// directory" wraps ErrNotExist), when it is not a regular file ("read <path>:
// is a directory"; a device or a FIFO: "read <path>: not a regular file",
// without waiting for a FIFO's writer) and when it holds more
// than max_bytes ("read <path>: larger than N bytes").
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = kMaxStateFileBytes);

// The file to read is not there.
extern const Error ErrNotExist;
// WriteFileAtomic wrote the new text but could not put it in place.
extern const Error ErrNotReplaced;

// Creates dir and its missing parents with `mode` (less the umask); no error
// when it is already a folder, "mkdir <dir>: not a directory" when something
// else stands in the way.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

// The folder part of a path: "." when it has none, "/" for a file in the
// root; trailing slashes of the folder are dropped.
std::string DirOf(const std::string& path);

// name in the folder dir; name alone when dir is "".
std::string JoinPath(const std::string& dir, std::string_view name);

// The path with "." and ".." steps folded and no trailing slash (as
// std::filesystem's lexically_normal, then the slash dropped): "." when
// nothing is left, "" for "".
std::string CleanPath(const std::string& path);

}  // namespace corvane::base
