#include "OrvoCollectorAgent/Store/StagingJanitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

namespace {

std::optional<std::string> resolved(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// The part of `path` below `root` ("a/b" for root "/r" and path "/r/a/b");
// none unless the path lies strictly inside the root.
std::optional<std::string> inside(const std::string& root, const std::string& path) {
    const std::string prefix = root + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return path.substr(prefix.size());
}

// Removes one staged file given by its canonical path, through descriptors
// opened from the real root's folder down. True when a file (or link) was
// unlinked.
bool removeStaged(const std::string& realRoot, int rootFolder, const std::string& canonical) {
    const auto relative = inside(realRoot, canonical);
    if (!relative) return false;
    auto parts = ConfinedFolder::components(*relative);
    if (!parts) return false;
    const std::string last = parts->back();
    parts->pop_back();
    const FileDescriptor folder = ConfinedFolder::openDescendant(rootFolder, *parts);
    if (!folder.isOpen()) return false;
    struct stat st {};
    if (::fstatat(folder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::unlinkat(folder.get(), last.c_str(), 0) == 0;
}

// Cleans the open folder `folder`, whose canonical path is `path`.
std::size_t clean(int folder, const std::string& path, const std::string& realRoot,
                  const std::set<std::string>& needed) {
    const auto list = ConfinedFolder::names(folder);
    if (!list) return 0;
    std::size_t removed = 0;
    for (const auto& name : *list) {
        const std::string child = path + "/" + name;
        if (!inside(realRoot, child)) continue;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A folder swapped for a link after the stat fails to open here
            // (O_NOFOLLOW) and is left alone; rmdir cannot remove a link.
            const FileDescriptor sub = ConfinedFolder::openChild(folder, name);
            if (sub.isOpen()) removed += clean(sub.get(), child, realRoot, needed);
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);  // stays when not empty
            continue;
        }
        if (needed.contains(child)) continue;
        if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

// The folder resolved by the kernel in one open (links followed, "." and
// ".." taken as they come, as realpath takes them) and named by the
// descriptor's own link in /proc: realpath would read every parent's link one
// at a time. Falls back to realpath where /proc does not answer.
std::optional<std::string> resolvedFolder(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    const FileDescriptor opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.isOpen()) return std::nullopt;
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(opened.get());
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n > 0 && n < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/')
        return std::string(buffer, static_cast<std::size_t>(n));
    return resolved(folder);
}

}  // namespace

std::optional<std::string> StagingJanitor::realRoot(const std::string& root) {
    // The staging folder itself is never reached through a link, and must be
    // this user's: a link or a stranger's folder there is never swept. The
    // folders above it resolve as the system resolves them.
    const FileDescriptor own = StateFolderEntries::openPrivateFolder(root, false);
    if (!own.isOpen()) return std::nullopt;
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(own.get());
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    std::optional<std::string> real;
    if (n > 0 && n < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/')
        real = std::string(buffer, static_cast<std::size_t>(n));
    else
        real = resolved(root);
    if (!real || real->empty() || *real == "/") return std::nullopt;
    return real;
}

std::optional<std::string> StagingJanitor::canonicalPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const std::string folderPart = slash == std::string::npos ? std::string() : (slash == 0 ? "/" : path.substr(0, slash));
    const auto folder = resolvedFolder(folderPart);
    if (!folder) return std::nullopt;
    return *folder == "/" ? "/" + last : *folder + "/" + last;
}

std::size_t StagingJanitor::release(const std::vector<std::string>& entryIDs, CollectorStore& store,
                                    const CollectorLog& log) const noexcept {
    std::vector<std::string> refs;
    try {
        // The rows of a whole part in a few statements, not one each.
        refs = store.finalContentRefs(entryIDs);
    } catch (...) {
        logCaught(log, "staging.release_failed");
        return 0;  // left for the sweep
    }
    std::size_t removed = 0;
    // The root is resolved and opened once, when the first copy is to go.
    bool rootLooked = false;
    std::optional<std::string> real;
    FileDescriptor rootFolder;
    for (const auto& ref : refs) {
        try {
            const auto canonical = canonicalPath(ref);
            if (!canonical) continue;
            if (!rootLooked) {
                rootLooked = true;
                real = realRoot(root_);
                if (real) rootFolder = ConfinedFolder::openExact(*real);
            }
            if (!real || !rootFolder.isOpen()) continue;
            if (removeStaged(*real, rootFolder.get(), *canonical)) ++removed;
        } catch (...) {
            logCaught(log, "staging.release_failed");
        }
    }
    return removed;
}

std::size_t StagingJanitor::sweep(CollectorStore& store) const {
    const auto real = realRoot(root_);
    if (!real) return 0;
    const auto refs = store.contentRefsInUse();
    std::set<std::string> needed;
    for (const auto& ref : refs)
        if (auto canonical = canonicalPath(ref)) needed.insert(std::move(*canonical));
    const FileDescriptor rootFolder = ConfinedFolder::openExact(*real);
    if (!rootFolder.isOpen()) return 0;
    return clean(rootFolder.get(), *real, *real, needed);
}

}  // namespace orvo
