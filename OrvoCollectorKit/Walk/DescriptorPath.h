#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"

namespace orvo {

// Opens items below a folder that is already open, following no symbolic link
// on the way and never leaving that folder, so that a folder swapped for a
// link while we look cannot redirect a read elsewhere. openat2 with
// RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH where the kernel has it, else one
// openat(O_NOFOLLOW) per name.
namespace DescriptorPath {

// Opens `relative` ("a/b/c", no leading "/"; empty means the folder itself)
// below the open folder `anchor` with open(2) `flags` (O_CLOEXEC is added).
// Returns the descriptor, or -errno: ELOOP for a link on the way or at the
// end (unless O_PATH | O_NOFOLLOW asks for the link itself), EXDEV for a ".."
// that would climb out.
int openBeneath(int anchor, std::string_view relative, int flags, mode_t mode = 0);

// As openBeneath, for a folder: O_DIRECTORY is added.
int openFolderBeneath(int anchor, std::string_view relative, int flags = O_PATH);

// The open root folder "/", for absolute paths that no link may redirect.
int rootFolder();

// "/a/b/c" -> {"/a/b", "c"}; "/a" -> {"/", "a"}; "/" -> {"/", ""}; a path
// without "/" has the folder "".
std::pair<std::string, std::string> split(const std::string& path);

// The part of `path` below `folder` (both absolute; "" when equal), or
// nothing when `path` does not lie at or below it.
bool relativeTo(const std::string& folder, const std::string& path, std::string& relative);

// For tests: whether openat2 may be used (it is, where the kernel has it).
void setOpenat2Allowed(bool allowed);

}  // namespace DescriptorPath

}  // namespace orvo
