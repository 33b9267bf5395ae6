#include "OrvoCollectorKit/Walk/Walker.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"
#include "OrvoCollectorKit/Wire/HugePages.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {

namespace {

// Code of an item whose examination failed in a way the source does not name
// (not a FileSystemError): the item is still listed, never silently lost.
constexpr const char* unnamedFailure = "EIO";

std::string rfc3339(std::chrono::system_clock::time_point t) { return RFC3339::string(t); }

// Room for the next entry. A walk keeps every entry (a few hundred bytes
// each) in one vector; grown here rather than by push_back so that the new
// block can be asked to come in huge pages before anything is written to it.
// Each grown block is new memory, and first touches of small pages cost more
// than the moves.
void makeRoom(std::vector<ManifestEntry>& entries) {
    if (entries.size() < entries.capacity()) return;
    const std::size_t capacity = std::max<std::size_t>(1024, entries.capacity() * 2);
    std::vector<ManifestEntry> grown;
    grown.reserve(capacity);
    adviseHugePages(grown.data(), capacity * sizeof(ManifestEntry));
    grown.insert(grown.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries.swap(grown);
}

}  // namespace

std::string WalkResult::contentPath(const ManifestEntry& entry) const {
    auto it = contentPaths.find(entry.entryId);
    return it == contentPaths.end() ? entry.locator : it->second;
}

Walker::Walker(const FileSystemSource& source, WalkPlan plan)
    : now([] { return std::chrono::system_clock::now(); }),
      mintID([] { return UUIDv7::string(std::chrono::system_clock::now()); }),
      source_(&source),
      plan_(std::move(plan)),
      matcher_(plan_.home, plan_.accountID, HardExclusions::rules(), plan_.selfFolders) {
    for (const std::string& exclude : plan_.attorneyExcludes) {
        try {
            const std::string normalized = PathNormalizer::normalize(standardizePath(plan_.expand(exclude)), true);
            ExclusionMatcher::Segments segments = ExclusionMatcher::split(normalized);
            // "/" splits into two empty segments; as a prefix it is the root itself.
            if (segments.size() == 2 && segments[0].empty() && segments[1].empty()) segments.pop_back();
            segments.emplace_back("**");  // the named path and everything below it
            attorneyExcludes_.push_back(std::move(segments));
        } catch (const PathNormalizer::Rejection&) {
            // An exclude that cannot be standardised or normalised is ignored.
        }
    }
}

std::string Walker::standardizePath(std::string_view path) {
    if (path.empty() || path.front() != '/') throw PathNormalizer::Rejection(PathNormalizer::Rejection::Case::relative);
    std::vector<std::string_view> stack;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            if (stack.empty()) throw PathNormalizer::Rejection(PathNormalizer::Rejection::Case::escapesRoot);
            stack.pop_back();
        } else {
            stack.push_back(part);
        }
        start = end + 1;
    }
    if (stack.empty()) return "/";
    std::string out;
    for (std::string_view part : stack) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

bool Walker::isPathExcluded(const std::string& path) const {
    if (matcher_.match(path)) return true;
    if (attorneyExcludes_.empty()) return false;
    std::string normalized;
    try {
        normalized = PathNormalizer::normalizeFileSystemPath(path, true);
    } catch (const PathNormalizer::Rejection&) {
        return false;  // the matcher has already refused such a path
    }
    const ExclusionMatcher::Segments segments = ExclusionMatcher::split(normalized);
    for (const auto& exclude : attorneyExcludes_) {
        if (ExclusionMatcher::globMatch(exclude, 0, segments, 0)) return true;
    }
    return false;
}

WalkResult Walker::walk() const {
    WalkResult result;
    result.walkID = mintID();
    result.startedAt = rfc3339(now());
    std::set<std::string> seen;
    for (const std::string& root : plan_.roots) {
        std::string standardized;
        try {
            standardized = standardizePath(plan_.expand(root));
        } catch (const PathNormalizer::Rejection&) {
            continue;
        }
        if (!seen.insert(standardized).second) continue;
        if (isPathExcluded(standardized)) continue;
        holdingUnreached_ = true;
        try {
            traverse(standardized, result);
        } catch (...) {
            holdingUnreached_ = false;
            unreached_.clear();
            throw;
        }
        holdingUnreached_ = false;
    }
    walkUnreachedAgain(result);
    result.completedAt = rfc3339(now());
    return result;
}

bool Walker::folderChanged(const ManifestEntry& entry) {
    if (!entry.record) return false;
    const JSONValue* error = entry.record->member("error");
    const std::string* code = error ? error->ifString() : nullptr;
    return code && (*code == "ELOOP" || *code == "ENOTDIR");
}

void Walker::walkUnreachedAgain(WalkResult& result) const {
    std::vector<Unreached> again;
    again.swap(unreached_);
    walkingAgain_ = true;
    try {
        for (const Unreached& item : again) {
            const std::shared_ptr<const FileSystemSource> view = source_->beneath(item.root);
            walkFrom(*view, item.path, result, nullptr);
        }
    } catch (...) {
        walkingAgain_ = false;
        throw;
    }
    walkingAgain_ = false;
}

void Walker::append(WalkResult& result, ManifestEntry entry, const std::string& path) const {
    // A folder swapped on the way, or a file that kept changing while it was
    // read, gets one more look once the roots are done; what it is then is
    // listed, changing or not.
    if (!walkingAgain_ && ((path != walkingRoot_ && folderChanged(entry)) || entry.hasFlag(EntryFlag::unstable))) {
        unreached_.push_back({walkingRoot_, path});
        return;
    }
    if (sink) {
        if (onEntry) onEntry(entry);
        sink(std::move(entry), path);
        return;
    }
    if (entry.locator != path) result.contentPaths.emplace(entry.entryId, path);
    makeRoom(result.entries);
    result.entries.push_back(std::move(entry));
    if (onEntry) onEntry(result.entries.back());
}

void Walker::traverse(const std::string& root, WalkResult& result) const {
    walkingRoot_ = root;
    // Everything below the root is reached from it, never through a link.
    const std::shared_ptr<const FileSystemSource> view = source_->beneath(root);
    const FileSystemSource& source = *view;

    // With threads for the files, every entry goes through them, so that the
    // ones built here wait for the files met before them; identifiers are
    // then minted as the entries are handed on, in walk order. The backlog
    // (a few MiB at most) lets the walk run on while one thread's batch is
    // late, as when that thread lost its core to another process: with 64
    // items a thread, the walk and the other threads stood waiting for it.
    std::optional<WalkFileWorkers> workers;
    if (fileThreads > 1) {
        workers.emplace(
            fileThreads, 512 * fileThreads,
            [this, &source](const std::string& path, const std::optional<FileInfo>& info) {
                if (!info) return listedFileEntry(source, path);
                WalkFileWorkers::Built built;
                built.entry = fileEntry(source, path, *info, false, built.identified);
                return built;
            },
            [this, &result, &source](WalkFileWorkers::Built built, const std::string& path) {
                if (built.folder) {
                    // In its turn, as if the listing had named a folder.
                    walkFrom(source, path, result, nullptr);
                    return;
                }
                if (!built.identified) return;
                std::string id = mintID();
                if (!built.entry) return;
                built.entry->entryId = std::move(id);
                append(result, std::move(*built.entry), path);
            });
    }
    walkFrom(source, root, result, workers ? &*workers : nullptr);
    if (workers) workers->finish();
    // Walked on its own, the root's unreached items are tried again at its end.
    if (!holdingUnreached_) walkUnreachedAgain(result);
}

WalkFileWorkers::Built Walker::listedFileEntry(const FileSystemSource& source, const std::string& path) const {
    // As the walking thread would have done with the item: examined, then
    // what it is decides.
    WalkFileWorkers::Built built;
    FileInfo info;
    try {
        info = source.stat(path);
    } catch (const FileSystemError& e) {
        built.entry = errorEntry(path, e.code(), std::nullopt, std::string());
        built.identified = true;
        return built;
    } catch (const std::exception&) {
        built.entry = errorEntry(path, unnamedFailure, std::nullopt, std::string());
        built.identified = true;
        return built;
    }
    switch (info.kind) {
        case FileKind::file:
            built.entry = fileEntry(source, path, info, false, built.identified);
            break;
        case FileKind::directory:
            built.folder = true;
            break;
        case FileKind::symlink:
            if (insideDateWindow(info.mtime)) {
                built.entry = symlinkEntry(path, info, std::string());
                built.identified = true;
            }
            break;
        case FileKind::other:
            break;
    }
    return built;
}

void Walker::walkFrom(const FileSystemSource& source, std::string start, WalkResult& result,
                      WalkFileWorkers* workers) const {
    // An entry built here: with its identifier when nothing waits before it.
    const auto identifier = [&]() { return workers ? std::string() : mintID(); };
    const auto emit = [&](ManifestEntry entry, const std::string& path) {
        if (workers)
            workers->ready({std::move(entry), true, false}, path);
        else
            append(result, std::move(entry), path);
    };

    // What is left to walk; `listedAsFile`: the folder's listing named the
    // item a regular file, so with file threads it is examined on one of
    // them, not here.
    struct Pending {
        std::string path;
        bool listedAsFile = false;
    };
    std::vector<Pending> stack;
    stack.push_back({std::move(start), false});
    std::vector<Pending> children;
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        std::string& path = next.path;
        if (workers && next.listedAsFile) {
            workers->submit(std::move(path), std::nullopt);
            continue;
        }

        FileInfo info;
        try {
            info = source.stat(path);
        } catch (const FileSystemError& e) {
            emit(errorEntry(path, e.code(), std::nullopt, identifier()), path);
            continue;
        } catch (const std::exception&) {
            emit(errorEntry(path, unnamedFailure, std::nullopt, identifier()), path);
            continue;
        }

        switch (info.kind) {
            case FileKind::file:
                if (workers) {
                    workers->submit(std::move(path), std::move(info));
                } else if (auto entry = fileEntry(source, path, info)) {
                    append(result, std::move(*entry), path);
                }
                break;
            case FileKind::directory: {
                std::vector<FileSystemSource::ListedName> names;
                try {
                    names = source.listDirectoryKinds(path);
                } catch (const FileSystemError& e) {
                    emit(errorEntry(path, e.code(), info, identifier()), path);
                    break;
                } catch (const std::exception&) {
                    emit(errorEntry(path, unnamedFailure, info, identifier()), path);
                    break;
                }
                const std::string prefix = path == "/" ? "/" : path + "/";
                children.clear();
                children.reserve(names.size());
                for (FileSystemSource::ListedName& name : names) {
                    std::string child = prefix + name.name;
                    if (!isPathExcluded(child)) children.push_back({std::move(child), name.kind == FileKind::file});
                }
                // Ascending bytes; pushed in reverse so the smallest comes next.
                std::sort(children.begin(), children.end(),
                          [](const Pending& a, const Pending& b) { return a.path < b.path; });
                for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
                break;
            }
            case FileKind::symlink:
                if (insideDateWindow(info.mtime)) emit(symlinkEntry(path, info, identifier()), path);
                break;
            case FileKind::other:
                break;
        }
    }
}

}  // namespace orvo
