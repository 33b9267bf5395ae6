/*
 * Checks and opens the entries kept inside the collector's state folder through open folder
 * descriptors, so each name is looked at from its parent with no-follow flags rather than by a
 * fresh path lookup. split breaks a path into its parent and last name, and the openers split
 * twice to find the state folder and the folder above it, which alone is opened by plain path.
 * checkFolder and checkFile stat a name without following links, refuse anything of the wrong kind
 * or not owned by the effective user, and tighten the mode of what passes. firstNotPrivate runs
 * those checks over name lists, and resolvedAbove rebuilds a path keeping its last two components
 * as written.
 */
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace orvo::StateFolderEntries {

namespace {

// A name usable as exactly one component under a folder descriptor: a slash would make openat walk
// further, and "." or ".." would name the folder itself or its parent.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "/a/b/c" gives {"/a/b", "c"}; none for a path without a usable last name.
std::optional<std::pair<std::string, std::string>> split(const std::string& path) {
    // Trailing slashes are dropped but a lone "/" is kept, so "/a/b/" splits like "/a/b" into
    // {"/a", "b"}.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    // A bare name such as "x" gives {".", "x"}, taken relative to the current folder.
    if (slash == std::string::npos) return std::pair<std::string, std::string>{".", trimmed};
    std::string name = trimmed.substr(slash + 1);
    if (!plainName(name)) return std::nullopt;
    // "/c" gives {"/", "c"}; "/" alone leaves an empty last name and yields none.
    return std::pair<std::string, std::string>{slash == 0 ? "/" : trimmed.substr(0, slash), std::move(name)};
}

}  // namespace

// The stat does not follow a link, so a link is seen as a link and refused; ENOENT is the only
// stat failure reported as absent, and every other error counts as not private.
Check checkFolder(int parent, const std::string& name) noexcept {
    if (!plainName(name)) return Check::notPrivate;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Check::absent : Check::notPrivate;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Check::notPrivate;
    // The mode is changed through the opened folder, never by a second lookup.
    const FileDescriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The open repeats the no-follow lookup, and the inode, device and owner must match the first
    // stat, so a folder swapped in between the stat and the open is refused instead of changed.
    struct stat opened {};
    if (!folder.isOpen() || ::fstat(folder.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || opened.st_uid != ::geteuid())
        return Check::notPrivate;
    // Only the permission bits are compared: 0700 is left alone, 0755 becomes 0700, and a failed
    // change counts as not private.
    if ((opened.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return Check::notPrivate;
    return Check::privateEntry;
}

Check checkFile(int parent, const std::string& name) noexcept {
    // The 022 mask refuses group- or other-writable files outright: 0644 passes and is narrowed to
    // 0600, while 0664 is refused.
    if (!plainName(name)) return Check::notPrivate;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Check::absent : Check::notPrivate;
    // Content others could have written is never trusted, so it is refused,
    // not tightened.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return Check::notPrivate;
    // Regular and this user's: inside a 0700 folder of this user nobody else
    // can put a link in its place before the change.
    if ((st.st_mode & 07777) != 0600 && ::fchmodat(parent, name.c_str(), 0600, 0) != 0) return Check::notPrivate;
    return Check::privateEntry;
}

// Every folder is checked before any file, and the scan stops at the first not-private name, so
// later entries are not tightened; absent entries do not stop it.
std::optional<std::string> firstNotPrivate(int stateFolder, const std::vector<std::string>& folders,
                                           const std::vector<std::string>& files) noexcept {
    for (const std::string& name : folders)
        if (checkFolder(stateFolder, name) == Check::notPrivate) return name;
    for (const std::string& name : files)
        if (checkFile(stateFolder, name) == Check::notPrivate) return name;
    return std::nullopt;
}

// For "/s/state/own", "/s" is opened by path, "state" without following a link, then "own" is
// created or checked and opened from the state folder.
FileDescriptor openPrivateFolder(const std::string& path, bool create) noexcept {
    try {
        const auto own = split(path);
        const auto state = own ? split(own->first) : std::nullopt;
        // A path too short to split twice, such as "/own" whose parent "/" has no last name, is
        // EINVAL.
        if (!own || !state) {
            errno = EINVAL;
            return FileDescriptor();
        }
        const FileDescriptor above(::open(state->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above.isOpen()) return FileDescriptor();
        const FileDescriptor stateFolder(
            ::openat(above.get(), state->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stateFolder.isOpen()) return FileDescriptor();
        // EEXIST is accepted so an existing folder gets the same check as a new one; with create
        // false a missing folder comes back absent and so ends in EACCES.
        if (create && ::mkdirat(stateFolder.get(), own->second.c_str(), 0700) != 0 && errno != EEXIST)
            return FileDescriptor();
        if (checkFolder(stateFolder.get(), own->second) != Check::privateEntry) {
            errno = EACCES;
            return FileDescriptor();
        }
        FileDescriptor folder(
            ::openat(stateFolder.get(), own->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // The owner is compared again on what this second open returned; when the open itself
        // fails, the closed descriptor goes back with openat's errno.
        if (folder.isOpen() && (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid())) {
            errno = EACCES;
            return FileDescriptor();
        }
        return folder;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return FileDescriptor();
    }
}

// With depth 2, "/s/state/a/b" peels "b" then "a", leaving "/s/state" to split into "/s" and the
// state folder.
FileDescriptor openCheckedFolders(const std::string& path, std::size_t depth) noexcept {
    try {
        std::vector<std::string> below;
        std::string rest = path;
        for (std::size_t i = 0; i < depth; ++i) {
            const auto part = split(rest);
            if (!part) {
                errno = EINVAL;
                return FileDescriptor();
            }
            // Inserting at the front keeps below in top-down order, here {"a", "b"}.
            below.insert(below.begin(), part->second);
            rest = part->first;
        }
        const auto state = split(rest);
        if (!state) {
            errno = EINVAL;
            return FileDescriptor();
        }
        const FileDescriptor above(::open(state->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above.isOpen()) return FileDescriptor();
        FileDescriptor folder(::openat(above.get(), state->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto refuse = [](int error) {
            errno = error;
            return FileDescriptor();
        };
        struct stat st {};
        // A link or non-folder at the state folder fails the no-follow directory open with ELOOP
        // or ENOTDIR, reported as EACCES; other errors, ENOENT among them, pass through.
        if (!folder.isOpen()) return refuse(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
        // The state folder itself needs only the right owner; its mode is not checked here.
        if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return refuse(EACCES);
        for (const std::string& name : below) {
            FileDescriptor child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A link or anything but a folder is refused, never followed.
            if (!child.isOpen()) return refuse(errno == ENOENT ? ENOENT : EACCES);
            if (::fstat(child.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
                (st.st_mode & 022) != 0)
                return refuse(EACCES);
            // Each folder is opened from the one just checked, so no step resolves a path again
            // from the top.
            folder = std::move(child);
        }
        return folder;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return FileDescriptor();
    }
}

// "/x/../s/state/file" becomes "/s/state/file" when realpath resolves "/x/../s" to "/s".
std::string resolvedAbove(const std::string& path) {
    const auto own = split(path);
    const auto state = own ? split(own->first) : std::nullopt;
    if (!own || !state) return path;
    // realpath with a null buffer allocates its result, which the unique_ptr frees with std::free;
    // a failed resolution returns the path unchanged.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(state->first.c_str(), nullptr), &std::free);
    if (!real) return path;
    std::string base(real.get());
    // A resolved root keeps a single slash, giving "/state/file" rather than "//state/file".
    if (base != "/") base += "/";
    return base + state->second + "/" + own->second;
}

}  // namespace orvo::StateFolderEntries
