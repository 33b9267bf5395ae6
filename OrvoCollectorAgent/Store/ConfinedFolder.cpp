/*
 * Opens and deletes folders by walking one name at a time relative to an open descriptor, so no
 * link is ever followed. components splits a relative path into parts. openExact opens "/" and
 * hands the parts to openDescendant, which opens each step through openChild. removeTree deletes a
 * name under an open parent: removeOnce lists children with names and recurses into removeTree.
 * Errors come back as a closed descriptor, nullopt or false, and the noexcept entry points catch
 * bad_alloc.
 */
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace orvo::ConfinedFolder {

namespace {
// O_NOFOLLOW makes openat fail with ELOOP on a link, and O_DIRECTORY makes it fail with ENOTDIR on
// a non-folder; removeOnce reads these errno values as a changed kind.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Refusing these keeps every step exactly one real entry below its parent, so ".." can never climb
// out.
bool refusedComponent(const std::string& c) { return c.empty() || c == "." || c == ".."; }
}  // namespace

std::optional<std::vector<std::string>> components(const std::string& relativePath) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relativePath.find('/', start);
        // Example: "a/b" gives {"a","b"}, while "a//b", "a/" and "" each produce an empty part and
        // so give none.
        std::string part = relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (refusedComponent(part)) return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

FileDescriptor openChild(int parent, const std::string& name) noexcept {
    // A name holding "/" would let openat walk several components, and O_NOFOLLOW guards only the
    // last of them.
    if (refusedComponent(name) || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return FileDescriptor();
    }
    return FileDescriptor(::openat(parent, name.c_str(), folderFlags));
}

FileDescriptor openDescendant(int base, const std::vector<std::string>& parts) noexcept {
    // Starts from a fresh descriptor of base, so reassigning current never closes the caller's
    // base; with no parts this is the result.
    FileDescriptor current(::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : parts) {
        // Stops at the first failed open, so the errno left is that failure's, and the returned
        // descriptor is not open.
        if (!current.isOpen()) break;
        current = openChild(current.get(), part);
    }
    return current;
}

FileDescriptor openExact(const std::string& absolutePath) noexcept {
    try {
        if (absolutePath.empty() || absolutePath[0] != '/') return FileDescriptor();
        FileDescriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // "/" itself is returned as is, because components("") would refuse the empty part.
        if (!root.isOpen() || absolutePath == "/") return root;
        // Drops the leading slash: "/a/b" becomes "a/b", giving {"a","b"}.
        const auto parts = components(absolutePath.substr(1));
        if (!parts) return FileDescriptor();
        return openDescendant(root.get(), *parts);
    } catch (const std::bad_alloc&) {
        return FileDescriptor();
    }
}

std::optional<std::vector<std::string>> names(int folder) noexcept {
    try {
        // A fresh open of the folder, so the listing starts at its beginning
        // whatever was read through `folder` before.
        FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!own.isOpen()) return std::nullopt;
        DIR* dir = ::fdopendir(own.get());
        if (!dir) return std::nullopt;
        // On success fdopendir takes over the descriptor; if it fails, `own` still holds it and
        // closes it.
        own.release();  // closedir closes it
        std::vector<std::string> list;
        // readdir returns null both at the end and on error; errno is cleared before each call to
        // tell the two apart.
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) list.emplace_back(e->d_name);
            errno = 0;
        }
        // Captured before closedir, which may change errno.
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) return std::nullopt;
        return list;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {
enum class Outcome { removed, failed, changedKind };

Outcome removeOnce(int parent, const std::string& name) noexcept {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Outcome::removed : Outcome::failed;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Outcome::removed;
        // EISDIR means a folder took the name after the stat.
        return errno == EISDIR ? Outcome::changedKind : Outcome::failed;
    }
    const FileDescriptor folder = openChild(parent, name);
    if (!folder.isOpen()) {
        if (errno == ENOENT) return Outcome::removed;
        // Replaced by a link or a file since the stat.
        return errno == ELOOP || errno == ENOTDIR ? Outcome::changedKind : Outcome::failed;
    }
    if (const auto children = names(folder.get()))
        for (const auto& child : *children) removeTree(folder.get(), child);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Outcome::removed;
    // ENOTDIR means a non-folder took the name after the open.
    return errno == ENOTDIR ? Outcome::changedKind : Outcome::failed;
}
}  // namespace

bool removeTree(int parent, const std::string& name) noexcept {
    try {
        if (refusedComponent(name) || name.find('/') != std::string::npos) return false;
        // What the name holds may change under us (a folder swapped for a
        // link): look again a few times, each time without following it.
        for (int attempt = 0; attempt < 8; ++attempt) {
            // Each changedKind starts over with a fresh stat; after eight such changes the result
            // is false.
            switch (removeOnce(parent, name)) {
                case Outcome::removed: return true;
                case Outcome::failed: return false;
                case Outcome::changedKind: break;
            }
        }
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace orvo::ConfinedFolder
