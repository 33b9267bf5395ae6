#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"

namespace orvo {

// Deleting inside a folder without ever leaving it. Everything goes through
// folder descriptors opened one component at a time with O_NOFOLLOW, and
// every removal is an unlinkat relative to such a descriptor, so a link put in
// place of a folder (before or while we work) is removed as a link and never
// followed. Failures are reported by results, never thrown.
namespace ConfinedFolder {

// Opens the folder at an absolute path, component by component from "/",
// refusing a link anywhere on the way (meant for a path that realpath gave).
// Not open when the path is not absolute, holds "." or "..", or any
// component is missing, a link or not a folder.
FileDescriptor openExact(const std::string& absolutePath) noexcept;

// Opens the folder `name` inside the open folder `parent`; never through a link.
FileDescriptor openChild(int parent, const std::string& name) noexcept;

// Opens the folder reached from `base` by the relative components, each
// opened with openChild. `base` itself is not consumed.
FileDescriptor openDescendant(int base, const std::vector<std::string>& components) noexcept;

// The names in the open folder (without "." and ".."), or none when it
// cannot be listed.
std::optional<std::vector<std::string>> names(int folder) noexcept;

// Removes `name` from the open folder `parent` with everything under it,
// links removed as links. A failure does not stop the rest from being
// removed. True when nothing of that name is left (also when there was none).
bool removeTree(int parent, const std::string& name) noexcept;

// The "/"-separated components of a relative path; none when one of them is
// empty, "." or "..".
std::optional<std::vector<std::string>> components(const std::string& relativePath);

}  // namespace ConfinedFolder
}  // namespace orvo
