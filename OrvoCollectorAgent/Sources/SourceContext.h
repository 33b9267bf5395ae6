#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorAgent/Sources/FileCloner.h"
#include "OrvoCollectorAgent/Sources/MboxReader.h"
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// What every personal-data source is given for one walk, and the two ways in
// which sources turn files into entries. Nothing here throws for one item's
// trouble: it becomes the entry's record and flags.
struct SourceContext {
    std::string home;
    std::optional<std::string> accountID;
    // Where the source stages the content it copies for this walk.
    std::string stagingDirectory;
    CollectorLimits limits;
    std::optional<std::string> dateStart;
    std::optional<std::string> dateEnd;
    std::shared_ptr<FileSystemSource> fs;
    // A new identifier on every call; callable from any thread.
    std::function<std::string()> mintID;
    // Told of content staged only for the time of the walk (entry, path).
    std::function<void(const ManifestEntry&, const std::string&)> transientStaging;
    // Snapshots other applications' databases. Without one, a snapshot fails
    // with "ENOTSUP" (and is reported as a refused entry).
    std::shared_ptr<const FileCloner> cloner;
    // Splits the mbox files of Linux mail clients. Without one, an mbox file
    // is reported as a refused entry ("ENOTSUP").
    std::shared_ptr<const MboxReader> mbox;
    // Takes a source's entries a batch at a time, in the order it made them,
    // so that a store of many thousand messages is never held whole. Without
    // one, a source's output gathers every entry.
    std::function<void(SourceOutput&&)> sink;
    // Where a source tells of what it leaves out without an entry.
    CollectorLog log;
    // Told, in plain words, why an item was left out where its store said
    // more than a code: one line for the person running the pass, naming the
    // item as they know it (never for the event log, which holds no names).
    std::function<void(std::string_view)> sayLeftOut = [](std::string_view) {};
    // Whether this computer's items (as walks before this one listed them)
    // hold some of this provider under this locator prefix; without one,
    // none are known.
    std::function<bool(const UnlistedItems&)> ledgerHolds;

    // Entries handed to the sink at once.
    static constexpr std::size_t handedAtOnce = 256;
    // Hands what `output` gathered to the sink (leaving it empty) once it
    // holds a batch. Called by a source where no entry it gathered is still
    // to be changed; without a sink, `output` keeps gathering.
    void handOn(SourceOutput& output) const;

    // Says that the entry is a copy of the whole file at `path` (a store's
    // database or side file, an mbox file): its place is that file itself,
    // so that the copy is gone once the file is, and only then.
    static void placeCopy(SourceOutput& output, const std::string& entryID, std::string_view provider,
                          const std::string& path);
    // The key of that place.
    static std::string copyPlace(std::string_view provider, const std::string& path);

    // One "cache" entry for the snapshot: the database, its place its file
    // (placeCopy). Its side files are part of its copy, not items of their
    // own: with a log, the content is a copy of the database with the log
    // written into it (as the application's own close would), so that the
    // application closing, which removes them, changes no item.
    SourceOutput cacheEntry(const std::string& provider, const std::optional<std::string>& mime,
                            const StagedSQLiteStore& store) const;

    // The "file" entry of a file that a source references, hashed in place
    // (no content reference is added). None when a hard exclusion covers the
    // path (as written or as its real path) or its first bytes are a private
    // key. The caller's record members win over the computed ones.
    std::optional<ManifestEntry> fileEntry(const std::string& path, const std::string& locator,
                                           const std::string& provider,
                                           const std::optional<ManifestEntry::ProviderIds>& providerIds,
                                           const std::optional<std::string>& mime,
                                           const std::optional<std::string>& parentEntryID,
                                           const std::map<std::string, JSONValue>& recordMembers) const;
};

}  // namespace orvo
