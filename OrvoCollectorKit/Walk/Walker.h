#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"
#include "OrvoCollectorKit/Walk/WalkPlan.h"
#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// What one walk produced.
struct WalkResult {
    std::string walkID;
    std::string startedAt;    // RFC 3339, taken before the first root
    std::string completedAt;  // RFC 3339, taken after the last root
    std::vector<ManifestEntry> entries;  // in walk order
    // Raw path of every entry whose locator is not its path's bytes (a name
    // that is not UTF-8, or holds a "%" before two hexadecimal digits, is
    // escaped in the locator): later reads of the item (upload, re-hash) use
    // this path, by entry id.
    std::map<std::string, std::string> contentPaths;

    // The path whose bytes name the entry's item on disk.
    std::string contentPath(const ManifestEntry& entry) const;
};

// Turns the file-system part of the scope into manifest entries: every root in
// plan order, pre-order depth first, siblings in ascending byte order; skips
// what the hard exclusions or the attorney's excludes forbid without examining
// it; one entry per regular file, symbolic link and path whose examination
// failed. Reads the tree only through its source, never follows a symbolic
// link, never writes. A walk never fails: a problem with one item becomes that
// item's entry (flags and an errno-style "error").
//
// Synchronous: runs on the caller's thread, with threads of its own for the
// files when `fileThreads` asks for them (joined before `walk` returns). The
// source must outlive the walker.
class Walker {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using MintID = std::function<std::string()>;

    Walker(const FileSystemSource& source, WalkPlan plan);

    // Replaceable before `walk`: the clock and the identifier minting
    // (default: the system clock and UUIDv7 of the current millisecond).
    Clock now;
    MintID mintID;
    // Regular files turned into entries at once, on threads of the walk's
    // own: each file is read, hashed and its entry built on one of them
    // (and examined there too, when its folder's listing named it a file). 1
    // (the default) does everything on the caller's thread. The entries are
    // the same either way, in the walk's order: `now`, `mintID` and `onEntry`
    // are still called on the caller's thread in walk order. Threads started
    // for the walk do not share a throttle of the caller's thread alone: a
    // walk whose disk I/O must be throttled throttles the whole process
    // (IOThrottle::withProcessThrottle).
    std::size_t fileThreads = 1;
    // Told of each entry as the walk adds it, in walk order and one call at a
    // time, on the caller's thread, so that a progress display can follow
    // the walk; none by default.
    std::function<void(const ManifestEntry&)> onEntry;
    // Takes each entry as the walk adds it (after `onEntry`, in walk order and
    // one call at a time), with the raw path its item is read through, in
    // place of the result: a walk with a sink returns neither entries nor
    // content paths, so what it holds does not grow with the tree. What the
    // sink throws ends the walk.
    std::function<void(ManifestEntry entry, const std::string& contentPath)> sink;

    WalkResult walk() const;

    // Whether a standardised absolute path may not be walked: a hard rule
    // (including "X-NORMALIZE" for a path the normaliser rejects) or an
    // attorney exclude covers it.
    bool isPathExcluded(const std::string& path) const;

    // Appends the entries at and below one standardised root to `result`.
    void traverse(const std::string& root, WalkResult& result) const;

    // Purely textual: rooted, no empty, "." or ".." parts. Throws
    // PathNormalizer::Rejection (relative, escapesRoot).
    static std::string standardizePath(std::string_view path);

    // The attributes asked for, in this order.
    static const std::vector<std::string>& xattrNames();

    // Entries (ordinal 0; numbering is the manifest builder's business).
    ManifestEntry baseEntry(const std::string& path, const FileInfo& info) const;
    ManifestEntry errorEntry(const std::string& path, const std::string& code, const std::optional<FileInfo>& info) const;
    // Nothing when the file is dropped (outside the date window, or a
    // private key by its first bytes).
    std::optional<ManifestEntry> fileEntry(const std::string& path, const FileInfo& info) const;
    // Decoded download origins of "com.apple.metadata:kMDItemWhereFroms" (a
    // property list holding a list of texts) as a JSON array; nothing for any
    // other attribute or value.
    static std::optional<JSONValue> decodeXattr(const std::string& name, const Bytes& value);

    // Whether a modification time lies in the plan's date window (inclusive,
    // compared as YYYY-MM-DD text); no window or no time means inside.
    bool insideDateWindow(const std::optional<FileTime>& mtime) const;

    const FileSystemSource& source() const { return *source_; }
    const WalkPlan& plan() const { return plan_; }
    const ExclusionMatcher& matcher() const { return matcher_; }
    // Each attorney exclude as normalised, case-folded segments.
    const std::vector<ExclusionMatcher::Segments>& attorneyExcludes() const { return attorneyExcludes_; }

private:
    std::optional<ManifestEntry> fileEntry(const FileSystemSource& source, const std::string& path,
                                           const FileInfo& info) const;
    // The entries with a given identifier (empty: given when handed on).
    ManifestEntry baseEntry(const std::string& path, const FileInfo& info, std::string id) const;
    ManifestEntry errorEntry(const std::string& path, const std::string& code, const std::optional<FileInfo>& info,
                             std::string id) const;
    // A regular file's entry: `identify` says whether its identifier is
    // minted here (else it is left empty); `identified` tells whether the
    // file took one (not when dropped by date; a private key dropped after
    // its entry was begun did).
    std::optional<ManifestEntry> fileEntry(const FileSystemSource& source, const std::string& path,
                                           const FileInfo& info, bool identify, bool& identified) const;
    ManifestEntry symlinkEntry(const std::string& path, const FileInfo& info, std::string id) const;
    // A name that is not UTF-8 is kept in the record as "name_hex": the
    // locator escapes it, text shown to a person replaces it.
    static void keepRawName(ManifestEntry& entry, std::string_view path);
    // The entry of an item its folder's listing named a regular file, built
    // on a file thread from what the item is when examined there.
    WalkFileWorkers::Built listedFileEntry(const FileSystemSource& source, const std::string& path) const;
    void append(WalkResult& result, ManifestEntry entry, const std::string& path) const;
    // Items that could not be reached because a folder on their way was no
    // longer a folder (swapped for a link or a file while the walk ran), and
    // files that changed while they were read (both hashings): held back and
    // walked once more when the walk's roots are done, then listed as they
    // are found.
    struct Unreached {
        std::string root;
        std::string path;
    };
    static bool folderChanged(const ManifestEntry& entry);
    void walkUnreachedAgain(WalkResult& result) const;
    mutable std::vector<Unreached> unreached_;
    mutable std::string walkingRoot_;
    mutable bool walkingAgain_ = false;
    mutable bool holdingUnreached_ = false;
    // The entries at and below `start`, pre-order; regular files go to
    // `workers` when there are any.
    void walkFrom(const FileSystemSource& source, std::string start, WalkResult& result,
                  WalkFileWorkers* workers) const;

    const FileSystemSource* source_;
    WalkPlan plan_;
    ExclusionMatcher matcher_;
    std::vector<ExclusionMatcher::Segments> attorneyExcludes_;
};

}  // namespace orvo
