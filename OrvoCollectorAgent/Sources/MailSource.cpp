#include "OrvoCollectorAgent/Sources/MailSource.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "OrvoCollectorAgent/Sources/EMLX.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorAgent/Sources/RFC822.h"
#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Walk/Tiering.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

using sourcepaths::copyChunk;
using sourcepaths::headLimit;
using sourcepaths::endsWith;
using sourcepaths::statOrNone;
using sourcepaths::lastComponent;
using sourcepaths::parentOf;

constexpr std::string_view partialSuffix = ".partial.emlx";

// "V" and at least one numeric character after it.
bool isVersionFolder(const std::string& name) {
    if (name.size() < 2 || name[0] != 'V') return false;
    std::string_view rest(name);
    rest.remove_prefix(1);
    for (std::size_t i = 0; i < rest.size();)
        if (u_getNumericValue(static_cast<UChar32>(UTF8::next(rest, i))) == U_NO_NUMERIC_VALUE) return false;
    return true;
}

ManifestEntry errorEntry(const SourceContext& context, const std::string& locator, const std::string& code) {
    return ManifestEntry({.entryId = context.mintID(),
                          .observation = "present",
                          .source = {"cache", std::string(MailSource::provider)},
                          .locator = locator,
                          .tier = Tier::T3,
                          .record = JSONValue(JSONObject{{"error", JSONValue(code)}}),
                          .flags = {EntryFlag::refused}});
}

std::optional<std::vector<std::string>> sortedChildren(const FileSystemSource& fs, const std::string& folder) {
    try {
        std::vector<std::string> names = fs.listDirectory(folder);
        std::sort(names.begin(), names.end());
        return names;
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string MailSource::mailRoot() const {
    for (const LocalMailStores::Place& place : LocalMailStores::places)
        if (place.kind == LocalMailStores::PlaceKind::appleMail) return context.home + "/" + std::string(place.path);
    return context.home + "/Library/Mail";
}

bool MailSource::anyStore(const std::string& home, const FileSystemSource* fs) {
    return LocalMailStores::anyStore(home, fs);
}

SourceOutput MailSource::collect() const {
    SourceOutput output = collectAppleMail();
    LocalMailStores{context}.collect(output);
    return output;
}

SourceOutput MailSource::collectAppleMail() const {
    SourceOutput output;
    const std::string root = mailRoot();
    std::vector<std::string> names;
    try {
        names = context.fs->listDirectory(root);
    } catch (const FileSystemError& e) {
        // A folder that is there but cannot be listed is reported with the
        // listing's own code.
        std::optional<std::string> code = e.code();
        if (*code == "ENOENT" || *code == "ENOTDIR") code = folderErrorCode(root);
        if (code && *code != "ENOENT" && *code != "ENOTDIR") output.entries.push_back(errorEntry(context, root, *code));
        return output;
    }
    std::sort(names.begin(), names.end());
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    for (const std::string& name : names) {
        if (!isVersionFolder(name)) continue;
        const std::string version = root + "/" + name;
        if (matcher.match(version)) continue;
        const std::string index = version + "/MailData/Envelope Index";
        if (statOrNone(*context.fs, index)) {
            try {
                if (!context.cloner) throw FileSystemError("ENOTSUP");
                const StagedSQLiteStore store =
                    StagedSQLiteStore::stage(index, context.stagingDirectory + "/mail/" + name, *context.cloner);
                SourceOutput cache = context.cacheEntry(std::string(provider), "application/vnd.sqlite3", store);
                for (ManifestEntry& entry : cache.entries) output.entries.push_back(std::move(entry));
                for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
                output.places.merge(cache.places);
                output.placePaths.merge(cache.placePaths);
            } catch (const FileSystemError& e) {
                output.entries.push_back(errorEntry(context, index, e.code()));
            }
        }
        walkMessages(version, version + "/MailData", output);
    }
    return output;
}

std::optional<std::string> MailSource::folderErrorCode(const std::string& path) const {
    try {
        (void)context.fs->stat(path);
        return std::nullopt;
    } catch (const FileSystemError& e) {
        if (e.code() == "ENOENT") return std::nullopt;
        return e.code();
    }
}

void MailSource::walkMessages(const std::string& root, const std::string& skip, SourceOutput& output) const {
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        const auto names = sortedChildren(*context.fs, folder);
        if (!names) continue;
        for (auto it = names->rbegin(); it != names->rend(); ++it) {
            const std::string child = folder + "/" + *it;
            if (child == skip || matcher.match(child)) continue;
            const auto info = statOrNone(*context.fs, child);
            if (!info) continue;
            if (info->kind == FileKind::file) {
                if (endsWith(*it, ".emlx")) {
                    collectMessage(child, *info, output);
                    context.handOn(output);
                }
            } else if (info->kind == FileKind::directory && *it != "Attachments") {
                stack.push_back(child);
            }
        }
    }
}

void MailSource::collectMessage(const std::string& path, const FileInfo& info, SourceOutput& output) const {
    const EntryTimes fileTimes{info.fsType, timestampAttributes(info)};
    ManifestEntry cache({.entryId = context.mintID(),
                         .observation = "present",
                         .source = {"cache", std::string(provider)},
                         .locator = path,
                         .tier = Tier::T3,
                         .times = fileTimes});
    const HashOutcome outcome = context.fs->hash(path);
    if (const auto* refused = outcome.ifRefused()) {
        cache.record = JSONValue(JSONObject{{"error", JSONValue(refused->code)}});
        cache.flags = {EntryFlag::refused};
        output.entries.push_back(std::move(cache));
        return;
    }
    const auto* stable = outcome.ifStable();
    if (!stable) {
        cache.flags = {EntryFlag::unstable};
        output.entries.push_back(std::move(cache));
        return;
    }
    cache.sha256 = stable->sha256;
    cache.size = stable->size;
    cache.tier = Tiering::tier("cache", std::nullopt, stable->size, context.limits);

    const auto layout = EMLX::layout(path);
    if (!layout || layout->messageLength > info.size - layout->prefixLength) {
        cache.record = JSONValue(JSONObject{{"emlx_malformed", JSONValue(true)}});
        output.entries.push_back(std::move(cache));
        return;
    }

    const std::string messageID = context.mintID();
    const std::string staged = context.stagingDirectory + "/mail/rfc822/" + messageID + ".eml";
    const auto copied = stageMessage(path, layout->prefixLength, layout->messageLength, staged, info);
    if (!copied) {
        output.entries.push_back(std::move(cache));
        return;
    }

    std::map<std::string, std::string> times = timestampAttributes(info);
    const RFC822::HeaderList headers = RFC822::headers(copied->second);
    const auto dateText = RFC822::first("date", headers);
    if (const auto sent = RFC822::date(dateText)) times["sent"] = *sent;
    const auto trailer = EMLX::readTrailer(path, layout->prefixLength + layout->messageLength);
    if (const auto received = trailer.find("date-received"); received != trailer.end())
        times["received"] = RFC3339::format(received->second, 0);

    if (MailSource::outsideDayWindow(context, times)) {
        std::remove(staged.c_str());
        return;
    }

    JSONObject record = MailSource::addressRecord(headers);
    record.set("emlx_prefix_stripped", JSONValue(true));
    MailSource::addSubjectAndDate(record, headers, dateText);
    if (const auto flags = trailer.find("flags"); flags != trailer.end()) record.set("emlx_flags", flags->second);
    const bool partial = endsWith(path, partialSuffix);
    if (partial) record.set("emlx_partial", JSONValue(true));

    std::optional<ManifestEntry::ProviderIds> ids;
    if (const auto id = RFC822::first("message-id", headers)) ids = ManifestEntry::ProviderIds{{"message_id", *id}};

    output.entries.emplace_back(ManifestEntryFields{.entryId = messageID,
                                                    .observation = "present",
                                                    .source = {"mail", std::string(provider)},
                                                    .locator = path,
                                                    .providerIds = ids,
                                                    .size = layout->messageLength,
                                                    .sha256 = copied->first,
                                                    .mime = std::string("message/rfc822"),
                                                    .tier = Tier::T1,
                                                    .times = EntryTimes{"provider", times},
                                                    .record = JSONValue(std::move(record))});
    output.contentRefs[messageID] = staged;
    output.entries.push_back(std::move(cache));

    if (!partial) return;
    const std::string name = lastComponent(path);
    const std::string base = name.substr(0, name.size() - partialSuffix.size());
    const std::string folder = parentOf(parentOf(path)) + "/Attachments/" + base;
    for (const std::string& file : attachmentFiles(folder)) {
        auto entry = context.fileEntry(file, file, std::string(provider), std::nullopt, std::nullopt, messageID, {});
        if (!entry) continue;
        if (entry->record && entry->record->ifObject() && entry->record->ifObject()->empty()) entry->record.reset();
        output.contentRefs[entry->entryId] = file;
        output.entries.push_back(std::move(*entry));
    }
}

std::optional<std::pair<std::string, std::string>> MailSource::stageMessage(const std::string& path,
                                                                           std::int64_t offset, std::int64_t length,
                                                                           const std::string& staged,
                                                                           const FileInfo& walked) const {
    const auto before = statOrNone(*context.fs, path);
    int in;
    do {
        in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    const FileDescriptor source(in);
    if (!source.isOpen()) return std::nullopt;
    // The file opened must be the one walked, not one swapped in since.
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0 || static_cast<std::int64_t>(opened.st_dev) != walked.device ||
        static_cast<std::uint64_t>(opened.st_ino) != walked.inode)
        return std::nullopt;

    try {
        PrivateFolders::make(parentOf(staged));
    } catch (const FileSystemError&) {
        // The copy's own open below fails and says so.
    }
    ::unlink(staged.c_str());
    const FileDescriptor target(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.isOpen()) return std::nullopt;
    if (::lseek(source.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;

    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string head;
    std::vector<char> buffer(copyChunk);
    std::int64_t remaining = length;
    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, copyChunk));
        ssize_t n;
        do {
            n = ::read(source.get(), buffer.data(), want);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(target.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::nullopt;
            written += w;
        }
        if (head.size() < headLimit)
            head.append(buffer.data(), std::min(static_cast<std::size_t>(n), headLimit - head.size()));
        remaining -= n;
    }

    const auto after = statOrNone(*context.fs, path);
    const bool same = (!before && !after) ||
                      (before && after && before->mtime == after->mtime && before->size == after->size);
    if (!same) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &digestLength) != 1) return std::nullopt;
    return std::make_pair(CollectorDigest::hex({digest, digestLength}), std::move(head));
}

std::vector<std::string> MailSource::attachmentFiles(const std::string& folder) const {
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    std::vector<std::string> files;
    std::vector<std::string> stack{folder};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        const auto names = sortedChildren(*context.fs, current);
        if (!names) continue;
        for (auto it = names->rbegin(); it != names->rend(); ++it) {
            const std::string child = current + "/" + *it;
            if (matcher.match(child)) continue;
            const auto info = statOrNone(*context.fs, child);
            if (!info) continue;
            if (info->kind == FileKind::directory) {
                stack.push_back(child);
            } else {
                files.push_back(child);
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool MailSource::outsideDayWindow(const SourceContext& context, const std::map<std::string, std::string>& times) {
    std::optional<std::string> day;
    if (const auto sent = times.find("sent"); sent != times.end()) {
        day = sent->second.substr(0, 10);
    } else if (const auto received = times.find("received"); received != times.end()) {
        day = received->second.substr(0, 10);
    }
    return day && ((context.dateStart && *day != *context.dateStart && *day < *context.dateStart) ||
                   (context.dateEnd && *day != *context.dateEnd && *context.dateEnd < *day));
}

JSONObject MailSource::addressRecord(const RFC822::HeaderList& headers) {
    JSONObject record;
    for (const char* name : {"from", "to", "cc"}) {
        JSONValue::Array list;
        for (std::string& address : RFC822::addresses(RFC822::first(name, headers)))
            list.emplace_back(std::move(address));
        record.set(name, JSONValue(std::move(list)));
    }
    return record;
}

void MailSource::addSubjectAndDate(JSONObject& record, const RFC822::HeaderList& headers,
                                   const std::optional<std::string>& dateText) {
    if (const auto subject = RFC822::first("subject", headers)) record.set("subject", RFC822::decodeWords(*subject));
    if (dateText) record.set("date_header", *dateText);
}

}  // namespace orvo
