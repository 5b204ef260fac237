#pragma once

#include <cstdint>
#include <string>

namespace morvik {

// Stateless file-system helpers of the manager daemon: the path policy for
// pushed and deleted files, directory creation, whole-buffer file writes
// (also used for kernel control files) and recursive removal.
//
// Every function keeps no state and takes no lock; any thread may call them,
// also at the same time for different paths. Failures are logged at error
// severity with the tag "MorvikFileUtil" as "<operation>: <text>", error
// numbers printed negated. Nothing here throws or stops the process. When an
// int operation fails, errno holds the error number of the failing call on
// return (logging never disturbs it).
namespace MorvikFileUtil {

// True when the status of `path` can be read (links are followed), whatever
// kind of file it names.
bool isPathPresent(const std::string& path);

// Creates `path` and its missing parents, each with mode 0700 (under the
// creation mask). A path that already exists is left alone, whatever its type.
// One trailing "/" is ignored. Returns 0 when the directory exists afterwards,
// else the error number of the failing call; ENAMETOOLONG for a path of 4096
// characters or more. Only failures of intermediate directories are logged.
int mkdirRecursively(const char* path);

// Writes `size` bytes of `buffer` to the file at `path`, creating its missing
// directories (mode 0700, through mkdirRecursively) and the file itself with
// `mode | 0700` (under the creation mask); symbolic links on the way are
// followed. An existing file is truncated and keeps its permissions. A
// regular file of a file system that stores data receives the whole buffer,
// however many write calls that takes; anything else, a kernel control file
// above all (also the regular-looking files of sysfs and procfs), gets
// exactly one write call, and a short count fails with EIO after a "less
// than required" line.
// Returns 0 on success, -1 for a negative size (nothing is created), else the
// error number of the failing call. A file whose write failed is left on disk
// as far as it was written.
int writeBufferToFile(const void* buffer, int32_t size, const char* path, uint32_t mode);
int writeBufferToFile(const void* buffer, int32_t size, const std::string& path, uint32_t mode);

// Removes `path`: a regular file or a symbolic link is unlinked (a link is
// never followed, so a link to a directory elsewhere leaves that directory
// untouched); a directory is emptied depth first and then removed. Below
// /data/services, where deletes act, no link is followed in any component of
// the path either: a link there, which a service program may have made, is
// no directory to go through and fails the removal with ENOTDIR, and ".."
// fails with EACCES. A path whose last
// component is "." names a directory that is emptied but not removed: the
// removal then fails with EINVAL. The first failure ends the removal: what
// was removed stays removed, and the failing child is logged. Returns 0 on
// success, else the (positive) error number of the failing call, or -1 when
// a child path cannot be allocated. A missing path, a FIFO, a socket or a
// device node cannot be removed and fails.
int removePathRecursively(const char* path);

// The path policy: false (with one log line) when any "/"-separated component
// contains "..", '*' or '$'; true otherwise, including for an empty path. It
// looks only at the characters, never at the file system.
bool isPathAllowed(const std::string& path);

}  // namespace MorvikFileUtil
}  // namespace morvik
