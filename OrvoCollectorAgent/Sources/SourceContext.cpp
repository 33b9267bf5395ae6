#include "OrvoCollectorAgent/Sources/SourceContext.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/MIMEGuess.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Walk/Tiering.h"

namespace orvo {

namespace {

using sourcepaths::lastComponent;

// Where the path really leads: the whole path resolved, or else its folder
// resolved and the last name kept (a missing file, or a link that is not
// followed). None when neither resolves.
std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return std::string(resolved);
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!::realpath(folder.c_str(), resolved)) return std::nullopt;
    std::string out(resolved);
    if (out != "/") out += '/';
    return out + path.substr(slash + 1);
}

EntryTimes timesOf(const FileInfo& info) { return EntryTimes{info.fsType, timestampAttributes(info)}; }

// The snapshot as one database: without a log, the staged copy itself;
// with one, a copy of the database and its log ("whole/" beside them) into
// which SQLite writes the log's pages, as the application's own last close
// would, so that the copy is the same whether the application was open or
// not. Where SQLite cannot do that, the staged database as its file holds it.
std::string wholeCopy(const StagedSQLiteStore& store) {
    const StagedSQLiteStore::File& main = store.files.front();
    const auto log = std::find_if(store.files.begin(), store.files.end(),
                                  [](const StagedSQLiteStore::File& file) { return file.suffix == "-wal"; });
    if (log == store.files.end()) return main.staged;
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(main.staged).parent_path() / "whole";
    const fs::path whole = folder / fs::path(main.staged).filename();
    std::error_code error;
    fs::remove_all(folder, error);
    try {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        fs::copy_file(main.staged, whole);
        fs::copy_file(log->staged, whole.string() + "-wal");
        SQLiteDatabase db(whole.string(), false);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.close();
        // A log the close left behind (it could not be emptied) is the
        // database's no longer.
        fs::remove(whole.string() + "-wal");
        fs::remove(whole.string() + "-shm");
        return whole.string();
    } catch (const fs::filesystem_error&) {
    } catch (const SQLiteError&) {
    }
    fs::remove_all(folder, error);
    return main.staged;
}

}  // namespace

void SourceContext::handOn(SourceOutput& output) const {
    if (!sink || output.entries.size() < handedAtOnce) return;
    SourceOutput batch;
    batch.entries.swap(output.entries);
    batch.contentRefs.swap(output.contentRefs);
    batch.places.swap(output.places);
    batch.placePaths.swap(output.placePaths);
    sink(std::move(batch));
}

std::string SourceContext::copyPlace(std::string_view provider, const std::string& path) {
    return "copy:" + std::string(provider) + ":" + path;
}

void SourceContext::placeCopy(SourceOutput& output, const std::string& entryID, std::string_view provider,
                              const std::string& path) {
    std::string place = copyPlace(provider, path);
    output.places[entryID] = place;
    output.placePaths[std::move(place)] = path;
}

SourceOutput SourceContext::cacheEntry(const std::string& provider, const std::optional<std::string>& mime,
                                       const StagedSQLiteStore& store) const {
    SourceOutput output;
    const StagedSQLiteStore::File& main = store.files.front();
    std::optional<EntryTimes> times;
    try {
        times = timesOf(fs->stat(main.original));
    } catch (const FileSystemError&) {
        // The copy stands without the original's times.
    }
    const std::string id = mintID();
    JSONObject record{{"staged_as_set", JSONValue(true)}};
    ManifestEntry entry({.entryId = id,
                         .observation = "present",
                         .source = {"cache", provider},
                         .locator = main.original,
                         .mime = mime,
                         .tier = Tier::T3,
                         .times = std::move(times)});
    // The side files are part of the database's copy, not items of their
    // own: the application that closes removes them, its database unchanged.
    const std::string content = wholeCopy(store);
    const StreamingHasher hasher;
    HashOutcome outcome = hasher.hash(content);
    if (outcome.isUnstable()) outcome = hasher.hash(content);
    if (const auto* stable = outcome.ifStable()) {
        entry.sha256 = stable->sha256;
        entry.size = stable->size;
        entry.tier = Tiering::tier("cache", std::nullopt, stable->size, limits);
        if (Tiering::isOversize(stable->size, limits)) entry.flags = {EntryFlag::oversize};
    } else if (const auto* refused = outcome.ifRefused()) {
        record = JSONObject{{"error", JSONValue(refused->code)}};
        entry.flags = {EntryFlag::refused};
    } else {
        entry.flags = {EntryFlag::unstable};
    }
    entry.record = JSONValue(std::move(record));
    output.contentRefs[id] = content;
    placeCopy(output, id, provider, main.original);
    output.entries.push_back(std::move(entry));
    return output;
}

std::optional<ManifestEntry> SourceContext::fileEntry(const std::string& path, const std::string& locator,
                                                      const std::string& provider,
                                                      const std::optional<ManifestEntry::ProviderIds>& providerIds,
                                                      const std::optional<std::string>& mime,
                                                      const std::optional<std::string>& parentEntryID,
                                                      const std::map<std::string, JSONValue>& recordMembers) const {
    // Another application names these paths: a link on the way must not
    // carry the read past a hard exclusion.
    const ExclusionMatcher matcher(home, accountID, HardExclusions::rules());
    if (matcher.match(path)) return std::nullopt;
    if (const auto real = realPath(path); real && *real != path && matcher.match(*real)) return std::nullopt;

    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    std::optional<EntryTimes> times;
    JSONObject computed;
    std::vector<EntryFlag> flags;

    std::optional<FileInfo> info;
    try {
        info = fs->stat(path);
    } catch (const FileSystemError& e) {
        if (e.code() == "ENOENT") {
            flags = {EntryFlag::dataless};
        } else {
            computed.set("error", e.code());
            flags = {EntryFlag::refused};
        }
    }

    if (info) {
        times = timesOf(*info);
        if (info->kind == FileKind::symlink) {
            computed.set("target", info->symlinkTarget.value_or(""));
            flags = {EntryFlag::symlink};
        } else if (info->kind != FileKind::file) {
            computed.set("error", "ENOTREG");
            flags = {EntryFlag::refused};
        } else if (info->isDataless) {
            flags = {EntryFlag::dataless};
        } else {
            bool readRefused = false;
            try {
                const Bytes leading = fs->readFile(path, static_cast<std::int64_t>(HardExclusions::sniffLength));
                if (HardExclusions::looksLikePrivateKey(leading)) return std::nullopt;
            } catch (const FileSystemError& e) {
                computed.set("error", e.code());
                flags = {EntryFlag::refused};
                readRefused = true;
            }
            if (!readRefused) {
                const HashOutcome outcome = fs->hash(path);
                if (const auto* stable = outcome.ifStable()) {
                    size = stable->size;
                    sha256 = stable->sha256;
                    if (Tiering::isOversize(size, limits)) flags = {EntryFlag::oversize};
                } else if (const auto* refused = outcome.ifRefused()) {
                    computed.set("error", refused->code);
                    flags = {EntryFlag::refused};
                } else {
                    size = info->size;
                    flags = {EntryFlag::unstable};
                    if (Tiering::isOversize(size, limits)) flags.push_back(EntryFlag::oversize);
                }
            }
        }
    }

    JSONObject record;
    for (const auto& [key, value] : recordMembers) record.set(key, value);
    for (const auto& [key, value] : computed) {
        if (!record.contains(key)) record.set(key, value);
    }
    const std::optional<std::string> mimeType = mime ? mime : MIMEGuess::guess(lastComponent(path));
    const Tier tier = Tiering::tier("file", mimeType ? std::optional<std::string_view>(*mimeType) : std::nullopt,
                                    size, limits);
    return ManifestEntry({.entryId = mintID(),
                          .observation = "present",
                          .source = {"file", provider},
                          .locator = locator,
                          .providerIds = providerIds,
                          .size = size,
                          .sha256 = sha256,
                          .mime = mimeType,
                          .tier = tier,
                          .times = std::move(times),
                          .parentEntryId = parentEntryID,
                          .record = JSONValue(std::move(record)),
                          .flags = std::move(flags)});
}

}  // namespace orvo
