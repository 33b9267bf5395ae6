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
    // that is not UTF-8 shows U+FFFD in the locator): later reads of the item
    // (upload, re-hash) use this path, by entry id.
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
// Synchronous, no locks: runs on the caller's thread. The source must outlive
// the walker.
class Walker {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using MintID = std::function<std::string()>;

    Walker(const FileSystemSource& source, WalkPlan plan);

    // Replaceable before `walk`: the clock and the identifier minting
    // (default: the system clock and UUIDv7 of the current millisecond).
    Clock now;
    MintID mintID;
    // Regular files read and hashed at once, on threads of the walk's own; 1
    // (the default) reads every file on the caller's thread. Entries keep the
    // walk's order either way, and `now` and `mintID` are still called on the
    // caller's thread in walk order. Only for a walk whose disk I/O is not
    // throttled: the caller's throttle does not reach the extra threads.
    std::size_t fileThreads = 1;
    // Told of each entry as the walk adds it, in walk order and one call at a
    // time (from the walk's own threads when it has some), so that a progress
    // display can follow the walk; none by default.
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
    // A file's entry in three steps, so that the reading can run elsewhere:
    // begun (nothing when dropped by date; `toRead` false when complete
    // without a read), the file read, the entry finished with what the read
    // gave or threw (nothing when the file is dropped).
    std::optional<ManifestEntry> beginFileEntry(const std::string& path, const FileInfo& info, bool& toRead) const;
    static FileSystemSource::WalkedFile readFile(const FileSystemSource& source, const std::string& path,
                                                 const FileInfo& info);
    std::optional<ManifestEntry> finishFileEntry(ManifestEntry entry,
                                                 const std::function<FileSystemSource::WalkedFile()>& reading) const;
    ManifestEntry symlinkEntry(const std::string& path, const FileInfo& info) const;
    void append(WalkResult& result, ManifestEntry entry, const std::string& path) const;

    const FileSystemSource* source_;
    WalkPlan plan_;
    ExclusionMatcher matcher_;
    std::vector<ExclusionMatcher::Segments> attorneyExcludes_;
};

}  // namespace orvo
