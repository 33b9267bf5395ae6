#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"

namespace orvo {

// The folders and files the collector keeps inside its state folder, looked
// at relative to the open state folder and never through a link: each must be
// of its kind, this user's, and writable by nobody else. What this user owns
// is tightened (folders to 0700, files to 0600); anything else is not private
// and left exactly as it is. Files are never opened here (closing a
// descriptor of a database would drop the locks SQLite holds on it).
namespace StateFolderEntries {

enum class Check { absent, privateEntry, notPrivate };

// A folder `name` in the open folder `parent`: owned by this user (any mode,
// tightened to 0700); a link, a file or another user's folder is not private.
Check checkFolder(int parent, const std::string& name) noexcept;

// A regular file `name` in the open folder `parent`: owned by this user and
// writable by nobody else (other bits are taken away); a link, a FIFO, a
// folder, another user's file or one others may write is not private.
Check checkFile(int parent, const std::string& name) noexcept;

// Checks the listed folders and files of the open state folder, tightening
// what may be; the name of the first that is not private, or none.
std::optional<std::string> firstNotPrivate(int stateFolder, const std::vector<std::string>& folders,
                                           const std::vector<std::string>& files) noexcept;

// Opens the folder at `path`, a folder kept inside the state folder: the
// folders above the state folder resolve as the system resolves them; the
// state folder (the path's parent) and the folder itself are opened without
// following a link, and the folder, made 0700 when missing and `create` says
// so, must pass checkFolder. Not open (errno set, EACCES when not private)
// otherwise.
FileDescriptor openPrivateFolder(const std::string& path, bool create) noexcept;

// Opens the folder at `path`, whose last `depth` components are folders kept
// inside the state folder (the component before them), to read it on a later
// pass: the folders above the state folder resolve as the system resolves
// them; the state folder and each folder below it are opened without
// following a link and must be this user's; those below must also be folders
// writable by nobody else. Nothing is changed (the program's start tightens).
// Not open otherwise: errno ENOENT when one is missing, EACCES when one is not
// private.
FileDescriptor openCheckedFolders(const std::string& path, std::size_t depth) noexcept;

// `path` with the folders above its own folder resolved by the system
// (realpath) and its last two components kept as written, so that a
// no-follow open of the result refuses a link only at the file or its
// folder. The path itself when the folders above do not resolve.
std::string resolvedAbove(const std::string& path);

}  // namespace StateFolderEntries
}  // namespace orvo
