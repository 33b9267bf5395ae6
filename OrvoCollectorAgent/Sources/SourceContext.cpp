#include "OrvoCollectorAgent/Sources/SourceContext.h"

#include <climits>
#include <cstdlib>

#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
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
    std::optional<std::string> mainID;
    const StreamingHasher hasher;
    for (const StagedSQLiteStore::File& file : store.files) {
        std::optional<EntryTimes> times;
        try {
            times = timesOf(fs->stat(file.original));
        } catch (const FileSystemError&) {
            // The copy stands without the original's times.
        }
        const std::string id = mintID();
        const bool isMain = !mainID.has_value();
        JSONObject record{{"staged_as_set", JSONValue(true)}};
        ManifestEntry entry({.entryId = id,
                             .observation = "present",
                             .source = {"cache", provider},
                             .locator = file.original,
                             .mime = isMain ? mime : std::nullopt,
                             .tier = Tier::T3,
                             .times = std::move(times),
                             .parentEntryId = mainID});

        HashOutcome outcome = hasher.hash(file.staged);
        if (outcome.isUnstable()) outcome = hasher.hash(file.staged);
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
        output.contentRefs[id] = file.staged;
        placeCopy(output, id, provider, file.original);
        output.entries.push_back(std::move(entry));
        if (isMain) mainID = id;
    }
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
