#include "OrvoCollectorAgent/Sources/LocalMailStores.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "OrvoCollectorAgent/Sources/CustodianStorePath.h"
#include "OrvoCollectorAgent/Sources/MailSource.h"
#include "OrvoCollectorAgent/Sources/MboxMessageKey.h"
#include "OrvoCollectorAgent/Sources/RFC822.h"
#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileName.h"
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
using sourcepaths::parentOf;
using sourcepaths::statOrNone;

constexpr std::string_view fromWord = "From ";

std::string errnoCode(int value) { return FileSystemError::fromErrno(value).code(); }

// A listing or stat that failed because the thing is simply not there.
bool absent(const std::string& code) { return code == "ENOENT" || code == "ENOTDIR"; }

// The "cache" entry of something that could not be taken: refused with the
// errno name of the call that failed, or, without one, unstable (it changed
// while it was read). Its locator is text, as the walk's paths are.
ManifestEntry failedEntry(const SourceContext& context, const std::string& locator,
                          const std::optional<std::string>& refused) {
    ManifestEntry entry(
        {.entryId = context.mintID(),
         .observation = "present",
         .source = EntrySource{"cache", std::string(MailSource::provider)},
         .locator = UTF8::lossy(locator),
         .tier = Tier::T3,
         .xattrs = std::vector<EntryXattr>{},
         .flags = std::vector<EntryFlag>{refused ? EntryFlag::refused : EntryFlag::unstable}});
    if (refused) entry.record = JSONValue(JSONObject{{"error", JSONValue(*refused)}});
    return entry;
}

int openNoFollow(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t readAt(int fd, char* buffer, std::size_t length, std::int64_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

bool sameStamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One message copied into the staging area.
struct Copied {
    std::string sha256;
    std::string head;  // the first 256 KiB of the staged bytes
    std::int64_t size = 0;
    std::int64_t unquoted = 0;
    std::string separator;  // an mbox message's "From " line, line end removed
    std::string key;        // an mbox message's MboxMessageKey
};

// What a copy gave: the copy, or the errno name of the call that failed, or
// neither when the file changed while it was read.
struct CopyOutcome {
    std::optional<Copied> copied;
    std::optional<std::string> refused;
};

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Digest sha256Context() {
    Digest context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
    return context;
}

std::string finished(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return std::string();
    return CollectorDigest::hex({digest, length});
}

// Whether bytes [begin, end) of the file still hash to `digest`, read again
// through `mbox`. A message's range that reads the same after the copy as
// during it held still, whatever happened to the file around it.
bool rangeReadsAs(const MboxReader& mbox, int fd, std::int64_t begin, std::int64_t end, const std::string& digest) {
    const Digest again = sha256Context();
    if (!again) return false;
    std::vector<char> buffer(copyChunk);
    for (std::int64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, copyChunk));
        const ssize_t n = mbox.readAt(fd, buffer.data(), want, at);
        if (n <= 0) return false;
        EVP_DigestUpdate(again.get(), buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    const std::string reread = finished(again.get());
    return !reread.empty() && reread == digest;
}

// Copies bytes [begin, end) of the open file to `staged`, hashing them on the
// way. An mbox message (`mbox` given, which reads its bytes) starts at its
// separator line, which is left out with the one empty line that ends the
// message before the next separator; the lines between are unquoted when
// `unquote` says the file is mboxrd, and otherwise kept as stored (their
// quoted lines counted). A message file must hold still over the copy (its
// size and modification time). An mbox grows while its client runs: a
// message in it changed only when its own bytes did, so when the file's
// stamp moved during the copy, the message's range is read again and must
// give the bytes the copy read.
CopyOutcome copyMessage(int fd, std::int64_t begin, std::int64_t end, const MboxReader* mbox, bool unquote,
                        const std::string& staged) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return {std::nullopt, errnoCode(errno)};
    const auto readBytes = [&](char* buffer, std::size_t length, std::int64_t offset) {
        return mbox ? mbox->readAt(fd, buffer, length, offset) : readAt(fd, buffer, length, offset);
    };

    // The message's whole range as read, for the check after the copy: the
    // bytes copied, then the empty line left out.
    const std::int64_t rangeEnd = end;
    std::string leftOut;
    std::array<char, 4> tail{};
    if (mbox && end - begin >= 2) {
        // The empty line before the next separator belongs to the mbox.
        const std::int64_t want = std::min<std::int64_t>(4, end - begin);
        const ssize_t n = readBytes(tail.data(), static_cast<std::size_t>(want), end - want);
        if (n < 0) return {std::nullopt, errnoCode(errno)};
        if (n != want) return {};
        const std::string_view last(tail.data(), static_cast<std::size_t>(n));
        if (endsWith(last, "\r\n\r\n")) {
            end -= 2;
        } else if (endsWith(last, "\n\n")) {
            end -= 1;
        }
        leftOut = std::string(last.substr(last.size() - static_cast<std::size_t>(rangeEnd - end)));
    }

    try {
        PrivateFolders::make(parentOf(staged));
    } catch (const FileSystemError&) {
        // The copy's own open below fails and says so.
    }
    ::unlink(staged.c_str());
    const FileDescriptor target(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.isOpen()) return {std::nullopt, errnoCode(errno)};
    const auto fail = [&](std::optional<std::string> code) {
        ::unlink(staged.c_str());
        return CopyOutcome{std::nullopt, std::move(code)};
    };

    const Digest sha = sha256Context();
    const Digest range = mbox ? sha256Context() : Digest(nullptr, &EVP_MD_CTX_free);
    if (!sha || (mbox && !range)) return fail(std::string("ENOMEM"));
    Copied copied;
    MboxMessageKey::Builder key;
    MboxUnquoter unquoter;
    bool inSeparator = mbox != nullptr;
    std::vector<char> buffer(copyChunk);
    std::string out;
    const auto emit = [&](std::string_view bytes) {
        EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size());
        for (std::size_t written = 0; written < bytes.size();) {
            const ssize_t w = ::write(target.get(), bytes.data() + written, bytes.size() - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            written += static_cast<std::size_t>(w);
        }
        if (copied.head.size() < headLimit) copied.head.append(bytes.substr(0, headLimit - copied.head.size()));
        if (mbox) key.feed(bytes);
        copied.size += static_cast<std::int64_t>(bytes.size());
        return true;
    };
    for (std::int64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, copyChunk));
        const ssize_t n = readBytes(buffer.data(), want, at);
        if (n < 0) return fail(errnoCode(errno));
        if (n == 0) return fail(std::nullopt);  // the file shrank under us
        at += n;
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        if (range) EVP_DigestUpdate(range.get(), bytes.data(), bytes.size());
        if (inSeparator) {
            const std::size_t lineEnd = bytes.find('\n');
            const std::string_view part = bytes.substr(0, lineEnd);
            if (copied.separator.size() < 1000) copied.separator.append(part.substr(0, 1000 - copied.separator.size()));
            if (lineEnd == std::string_view::npos) continue;
            inSeparator = false;
            bytes.remove_prefix(lineEnd + 1);
        }
        if (!mbox) {
            if (!emit(bytes)) return fail(errnoCode(errno));
            continue;
        }
        out.clear();
        unquoter.feed(bytes, out);
        if (!emit(unquote ? std::string_view(out) : bytes)) return fail(errnoCode(errno));
    }
    if (mbox) {
        out.clear();
        unquoter.finish(out);
        if (unquote && !emit(out)) return fail(errnoCode(errno));
        copied.unquoted = unquoter.linesUnquoted();
        if (endsWith(copied.separator, "\r")) copied.separator.pop_back();
        // A message starts at a separator: bytes that do not (a file
        // rewritten under the reader, its messages moved) are no message.
        if (!copied.separator.starts_with(fromWord)) return fail(std::nullopt);
        copied.key = key.key();
    }

    struct stat after {};
    if (::fstat(fd, &after) != 0) return fail(std::nullopt);
    if (mbox && rangeEnd != static_cast<std::int64_t>(after.st_size)) {
        // A message ends where the next one's separator starts, or at the
        // end of the file: a range that does not was cut from a file moved
        // under the reader.
        std::array<char, 5> next{};
        if (readAt(fd, next.data(), next.size(), rangeEnd) != static_cast<ssize_t>(next.size()) ||
            std::string_view(next.data(), next.size()) != fromWord)
            return fail(std::nullopt);
    }
    if (!sameStamp(before, after)) {
        if (!mbox || after.st_size < rangeEnd) return fail(std::nullopt);
        EVP_DigestUpdate(range.get(), leftOut.data(), leftOut.size());
        const std::string read = finished(range.get());
        if (read.empty() || !rangeReadsAs(*mbox, fd, begin, rangeEnd, read)) return fail(std::nullopt);
    }
    copied.sha256 = finished(sha.get());
    if (copied.sha256.empty()) return fail(std::string("ENOMEM"));
    return {std::move(copied), std::nullopt};
}

// The time of an mbox separator, "From <sender> Www Mmm dd hh:mm:ss yyyy"
// (asctime's form, in UTC), as seconds since 1970.
std::optional<std::int64_t> separatorTime(const std::string& separator) {
    static const std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream in(separator);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    for (std::size_t i = 2; i + 3 < words.size(); ++i) {
        const auto month = std::find(months.begin(), months.end(), words[i]);
        if (month == months.end()) continue;
        int day = 0, hour = 0, minute = 0, second = 0, year = 0;
        char extra = 0;
        if (std::sscanf(words[i + 1].c_str(), "%2d%c", &day, &extra) != 1) continue;
        const int fields = std::sscanf(words[i + 2].c_str(), "%2d:%2d:%2d%c", &hour, &minute, &second, &extra);
        if (fields != 2 && fields != 3) continue;
        if (fields == 2) second = 0;
        if (words[i + 3].size() != 4 || std::sscanf(words[i + 3].c_str(), "%4d%c", &year, &extra) != 1) continue;
        if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) continue;
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = static_cast<int>(month - months.begin());
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        return static_cast<std::int64_t>(::timegm(&tm));
    }
    return std::nullopt;
}

// The delivery time that starts a Maildir name ("1700000000.M1P2.host").
std::optional<std::int64_t> maildirTime(const std::string& key) {
    const std::size_t dot = key.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 12) return std::nullopt;
    std::int64_t seconds = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        seconds = seconds * 10 + (key[i] - '0');
    }
    return seconds;
}

// The key of the Maildir folder or mbox file that holds messages, as the
// ledger knows it (`display` as locators show it).
std::string placeOf(const LocalMailStores::Store& store, const std::string& display) {
    return "mail:" + store.name + ":" + display;
}

// The last entry added was held by `place`.
void placeLast(SourceOutput& output, const std::string& place) {
    if (!output.entries.empty()) output.places[output.entries.back().entryId] = place;
}

// A listed file of a folder, looked at; none when it is not there. A look
// that fails otherwise leaves its message unknown: the folder's messages are
// then said unlisted, so that the folder is not taken as read whole.
std::optional<FileInfo> lookedAt(const SourceContext& context, const std::string& path, const UnlistedItems& below,
                                 SourceOutput& output) {
    try {
        return context.fs->stat(path);
    } catch (const FileSystemError& e) {
        if (!absent(e.code())) output.unlisted.push_back(below);
    }
    return std::nullopt;
}

// The "mail" entry of a staged message, appended unless the message lies
// outside the date window: its staged copy is then removed and the message
// named as met but not listed, so that its place read whole proves it still
// there.
void appendMessage(const SourceContext& context, SourceOutput& output, const std::string& id,
                   const std::string& locator, const std::string& staged, const Copied& copied,
                   std::map<std::string, std::string> times, JSONObject extra, const std::string& place) {
    const RFC822::HeaderList headers = RFC822::headers(copied.head);
    const auto dateText = RFC822::first("date", headers);
    if (const auto sent = RFC822::date(dateText)) times["sent"] = *sent;

    if (MailSource::outsideDayWindow(context, times)) {
        std::remove(staged.c_str());
        output.seenNotListed.push_back({std::string(MailSource::provider), locator});
        return;
    }

    JSONObject record = MailSource::addressRecord(headers);
    MailSource::addSubjectAndDate(record, headers, dateText);
    for (const auto& [key, value] : extra) record.set(key, value);

    std::optional<ManifestEntry::ProviderIds> ids;
    if (const auto messageID = RFC822::first("message-id", headers))
        ids = ManifestEntry::ProviderIds{{"message_id", *messageID}};
    std::optional<EntryTimes> entryTimes;
    if (!times.empty()) entryTimes = EntryTimes{"provider", std::move(times)};
    output.entries.emplace_back(ManifestEntryFields{
        .entryId = id,
        .observation = "present",
        .source = EntrySource{"mail", std::string(MailSource::provider)},
        .locator = locator,
        .providerIds = ids,
        .size = copied.size,
        .sha256 = copied.sha256,
        .mime = std::string("message/rfc822"),
        .tier = Tier::T1,
        .times = std::move(entryTimes),
        .xattrs = std::vector<EntryXattr>{},
        .record = JSONValue(std::move(record)),
        .flags = std::vector<EntryFlag>{}});
    output.contentRefs[id] = staged;
    output.places[id] = place;
    context.handOn(output);
}

// Where a message file renamed since it was looked at lies now (a Maildir
// message whose flags changed, or moved from "new" to "cur"): none when it
// is nowhere to be found.
struct FoundFile {
    std::string path;
    FileInfo info;
};
using Relocate = std::function<std::optional<FoundFile>()>;

// One message kept as a file of its own (Maildir, a client's cache): staged
// whole, as long as the file opened is the one that was listed and it holds
// still while it is copied. A file gone from its listed name is looked for
// again through `relocate` (a few times: a client may rename it again
// meanwhile). False when the file was found nowhere: nothing is added.
bool stageMessageFile(const SourceContext& context, SourceOutput& output, const std::string& locator,
                      std::string path, FileInfo info, std::map<std::string, std::string> times,
                      JSONObject extra, const std::string& place, const Relocate& relocate = {}) {
    constexpr int lookups = 5;
    for (int attempt = 0;; ++attempt) {
        const FileDescriptor file(openNoFollow(path));
        if (!file.isOpen()) {
            const std::string code = errnoCode(errno);
            if (!absent(code)) {
                output.entries.push_back(failedEntry(context, locator, code));
                placeLast(output, place);
                return true;
            }
            if (!relocate || attempt + 1 >= lookups) return false;
            const std::optional<FoundFile> moved = relocate();
            if (!moved) return false;
            path = moved->path;
            info = moved->info;
            continue;
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || static_cast<std::int64_t>(opened.st_dev) != info.device ||
            static_cast<std::uint64_t>(opened.st_ino) != info.inode) {
            output.entries.push_back(failedEntry(context, locator, std::nullopt));
            placeLast(output, place);
            return true;
        }
        const std::string id = context.mintID();
        const std::string staged = context.stagingDirectory + "/mail/rfc822/" + id + ".eml";
        const CopyOutcome outcome = copyMessage(file.get(), 0, static_cast<std::int64_t>(opened.st_size), nullptr,
                                                false, staged);
        if (!outcome.copied) {
            output.entries.push_back(failedEntry(context, locator, outcome.refused));
            placeLast(output, place);
            return true;
        }
        if (relocate) {
            // The flags as the file's name holds them when it was read.
            const std::string fileName = path.substr(path.rfind('/') + 1);
            if (const std::size_t flags = fileName.find(":2,"); flags != std::string::npos)
                extra.set("maildir_flags", UTF8::lossy(fileName.substr(flags + 3)));
        }
        appendMessage(context, output, id, locator, staged, *outcome.copied, std::move(times), std::move(extra),
                      place);
        return true;
    }
}

std::string relativeTo(const std::string& base, const std::string& path) {
    if (path.size() <= base.size() + 1) return std::string();
    return path.substr(base.size() + 1);
}

// `folder` is the path the owner knows the folder by, as locators show it
// (Folder::display); `written` the message's key as a locator writes it.
std::string locatorWritten(const LocalMailStores::Store& store, const std::string& folder, const std::string& written) {
    const std::string relative = relativeTo(store.base, folder);
    return "mail:" + store.name + "/" + (relative.empty() ? std::string() : relative + "/") + written;
}

// The key's names are written as the folders' are.
std::string locatorOf(const LocalMailStores::Store& store, const std::string& folder, const std::string& key) {
    return locatorWritten(store, folder, LocalMailStores::locatorName(key));
}

// The first bytes of an mbox message after its separator line, up to the
// copy's head limit; empty when they cannot be read.
std::string keyAt(const MboxReader& mbox, int fd, std::int64_t begin, std::int64_t end, bool unquote) {
    // The same bytes the copy stages: the empty line before the next
    // separator left out, unquoted as the copy unquotes.
    if (end - begin >= 2) {
        std::array<char, 4> tail{};
        const std::int64_t want = std::min<std::int64_t>(4, end - begin);
        const ssize_t n = mbox.readAt(fd, tail.data(), static_cast<std::size_t>(want), end - want);
        if (n == want) {
            const std::string_view last(tail.data(), static_cast<std::size_t>(n));
            if (endsWith(last, "\r\n\r\n")) {
                end -= 2;
            } else if (endsWith(last, "\n\n")) {
                end -= 1;
            }
        }
    }
    MboxMessageKey::Builder key;
    MboxUnquoter unquoter;
    std::vector<char> buffer(copyChunk);
    std::string out;
    bool inSeparator = true;
    for (std::int64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, copyChunk));
        const ssize_t n = mbox.readAt(fd, buffer.data(), want, at);
        if (n <= 0) break;
        at += n;
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        if (inSeparator) {
            const std::size_t lineEnd = bytes.find('\n');
            if (lineEnd == std::string_view::npos) continue;
            inSeparator = false;
            bytes.remove_prefix(lineEnd + 1);
        }
        if (!unquote) {
            key.feed(bytes);
            continue;
        }
        out.clear();
        unquoter.feed(bytes, out);
        key.feed(out);
    }
    if (unquote) {
        out.clear();
        unquoter.finish(out);
        key.feed(out);
    }
    return key.key();
}

// The messages below a folder of a store (`display` as locators show the
// folder), at any depth: what a folder that could not be read or followed
// leaves unlisted. Its refusal names a path; its messages are "mail:...".
UnlistedItems messagesBelow(const std::string& storeName, const std::string& base, const std::string& display) {
    const std::string relative = relativeTo(base, display);
    return {std::string(MailSource::provider), "mail:" + storeName + "/" + (relative.empty() ? std::string() : relative + "/")};
}

UnlistedItems messagesBelow(const LocalMailStores::Store& store, const std::string& display) {
    return messagesBelow(store.name, store.base, display);
}

// The raw bytes of a name that is not UTF-8, for its record under `key`
// ("folder_hex", "file_hex"): the locator shows it escaped.
void keepRawName(JSONObject& record, const char* key, std::string_view raw) {
    if (UTF8::isValid(raw)) return;
    record.set(key, CollectorDigest::hex({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}));
}

void keepRawFolder(JSONObject& record, std::string_view raw) { keepRawName(record, "folder_hex", raw); }

// A folder's names in ascending byte order; a folder that cannot be listed
// for any reason but its absence adds an error entry.
// `shown` names the folder in the entry.
// The messages below it (`below`) are then left as they were; a folder
// that is not there holds none.
std::optional<std::vector<std::string>> listed(const SourceContext& context, const std::string& folder,
                                               const std::string& shown, const UnlistedItems& below,
                                               SourceOutput& output) {
    try {
        std::vector<std::string> names = context.fs->listDirectory(folder);
        std::sort(names.begin(), names.end());
        return names;
    } catch (const FileSystemError& e) {
        if (absent(e.code())) return std::nullopt;
        output.entries.push_back(failedEntry(context, shown, e.code()));
        output.unlisted.push_back(below);
    }
    return std::nullopt;
}

// The path with every link resolved; none with the errno name of the failure.
std::pair<std::optional<std::string>, std::string> resolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {std::nullopt, errnoCode(errno)};
    std::string out(resolved);
    std::free(resolved);
    return {std::move(out), std::string()};
}

bool liesWithin(const std::string& folder, const std::string& path) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// Whether a path holds a ".." component.
bool climbs(const std::string& path) {
    return path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
           sourcepaths::endsWith(path, "/..");
}

// The owner of the topmost folder above `path` on the same device: the root
// of the mount that holds it.
std::optional<uid_t> mountOwner(const std::string& path) {
    struct stat at {};
    if (::stat(path.c_str(), &at) != 0) return std::nullopt;
    std::string top = path;
    struct stat topStat = at;
    while (top != "/" && !top.empty()) {
        std::string parent = parentOf(top);
        if (parent.empty()) parent = "/";
        struct stat up {};
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != at.st_dev) break;
        top = std::move(parent);
        topStat = up;
    }
    return topStat.st_uid;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// The profiles a Thunderbird's profiles.ini names, in its order: each
// [ProfileN] section's Path, relative to the Thunderbird folder unless its
// IsRelative is 0.
std::vector<std::string> iniProfiles(const std::string& text, const std::string& folder) {
    std::vector<std::string> out;
    bool inProfile = false;
    std::optional<std::string> path;
    bool relative = true;
    const auto settle = [&] {
        if (inProfile && path && !path->empty()) {
            std::string full = relative ? folder + "/" + *path : *path;
            while (full.size() > 1 && full.back() == '/') full.pop_back();
            if (!relative && full.front() != '/') full = folder + "/" + full;
            if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
        }
        path.reset();
        relative = true;
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::string item = trimmed(line);
        if (item.empty() || item[0] == ';' || item[0] == '#') continue;
        if (item.front() == '[') {
            settle();
            inProfile = item.rfind("[Profile", 0) == 0;
            continue;
        }
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(item).substr(0, equals));
        const std::string value = trimmed(std::string_view(item).substr(equals + 1));
        if (key == "Path") path = value;
        if (key == "IsRelative") relative = value != "0";
    }
    settle();
    return out;
}

// The folders that a profile's prefs.js gives its mail accounts
// ("mail.server.<id>.directory"), in its order: an account's messages may be
// kept anywhere its owner moved them.
std::vector<std::string> accountDirectories(const std::string& prefs) {
    std::vector<std::string> out;
    std::istringstream in(prefs);
    constexpr std::string_view start = "user_pref(\"mail.server.";
    constexpr std::string_view key = ".directory\"";
    for (std::string line; std::getline(in, line);) {
        const std::string item = trimmed(line);
        if (item.rfind(start, 0) != 0) continue;
        const std::size_t name = item.find(key, start.size());
        if (name == std::string::npos || item.find('"', start.size()) != name + key.size() - 1) continue;
        std::size_t at = item.find('"', name + key.size());
        if (at == std::string::npos) continue;
        // A JavaScript string: backslash escapes a quote or a backslash.
        std::string value;
        bool closed = false;
        for (++at; at < item.size(); ++at) {
            if (item[at] == '\\' && at + 1 < item.size()) {
                value += item[++at];
            } else if (item[at] == '"') {
                closed = true;
                break;
            } else {
                value += item[at];
            }
        }
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (closed && !value.empty() && value.front() == '/' &&
            std::find(out.begin(), out.end(), value) == out.end())
            out.push_back(std::move(value));
    }
    return out;
}

// The longest run of blank lines an mbox may begin with.
constexpr std::size_t leadingBlankLimit = 4096;
// How long an mbox found empty must have been still to be taken as emptied.
constexpr std::chrono::milliseconds quietPeriod{1000};

// Whether bytes are the start of an mbox: a separator after blank lines at most.
bool startsMbox(std::string_view head) {
    const std::size_t first = head.find_first_not_of("\r\n");
    return first != std::string_view::npos && head.substr(first, fromWord.size()) == fromWord;
}

// What a presence check sees of a path: through a file-system source when
// one is given, else on this computer's disk. `unknown` is a path that is
// there but could not be looked at.
class PlaceLook {
public:
    enum class Kind { absent, unknown, file, directory, link, other };

    explicit PlaceLook(const FileSystemSource* fs) : fs_(fs) {}

    Kind kind(const std::string& path) const {
        if (fs_) {
            try {
                switch (fs_->stat(path).kind) {
                    case FileKind::file: return Kind::file;
                    case FileKind::directory: return Kind::directory;
                    case FileKind::symlink: return Kind::link;
                    case FileKind::other: return Kind::other;
                }
                return Kind::other;
            } catch (const FileSystemError& e) {
                return absent(e.code()) ? Kind::absent : Kind::unknown;
            }
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::absent : Kind::unknown;
        if (S_ISREG(st.st_mode)) return Kind::file;
        if (S_ISDIR(st.st_mode)) return Kind::directory;
        if (S_ISLNK(st.st_mode)) return Kind::link;
        return Kind::other;
    }

    // The folder's names; none when it cannot be listed.
    std::optional<std::vector<std::string>> names(const std::string& path) const {
        if (fs_) {
            try {
                return fs_->listDirectory(path);
            } catch (const FileSystemError&) {
                return std::nullopt;
            }
        }
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return std::nullopt;
        std::vector<std::string> out;
        while (const dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(dir);
        return out;
    }

    // The file's first bytes; none when it cannot be read.
    std::optional<std::string> head(const std::string& path, std::size_t length) const {
        if (fs_) {
            try {
                const Bytes bytes = fs_->readFile(path, static_cast<std::int64_t>(length));
                return std::string(bytes.begin(), bytes.end());
            } catch (const FileSystemError&) {
                return std::nullopt;
            }
        }
        const FileDescriptor file(openNoFollow(path));
        if (!file.isOpen()) return std::nullopt;
        std::string out(length, '\0');
        const ssize_t n = readAt(file.get(), out.data(), length, 0);
        if (n < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    const FileSystemSource* fs_;
};

// A client's folders hold a store: a Maildir folder (cached: a folder with
// "cur"), or (not cached) an mbox file, somewhere below. The look is bounded:
// a tree too large to look through counts as holding one.
bool foldersHoldAStore(const PlaceLook& look, const std::string& root, bool cached) {
    constexpr std::size_t lookedAtMost = 4096;
    constexpr std::size_t deepest = 12;
    std::size_t looked = 0;
    std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        const auto names = look.names(folder);
        if (!names) return true;  // there, but not to be looked into
        for (const std::string& name : *names) {
            if (++looked > lookedAtMost) return true;
            const std::string path = folder + "/" + name;
            const PlaceLook::Kind kind = look.kind(path);
            if (kind == PlaceLook::Kind::unknown || kind == PlaceLook::Kind::link) return true;
            if (kind == PlaceLook::Kind::directory) {
                if (name == "cur" || (!cached && name == "new")) return true;
                if (depth + 1 >= deepest) return true;
                stack.emplace_back(path, depth + 1);
            } else if (kind == PlaceLook::Kind::file && !cached && !endsWith(name, ".msf")) {
                const auto head = look.head(path, leadingBlankLimit + fromWord.size());
                if (!head || startsMbox(*head)) return true;
            }
        }
    }
    return false;
}

// Thunderbird's folder holds a profile: one profiles.ini names, or a folder
// with its settings or its mail.
bool thunderbirdHoldsAProfile(const PlaceLook& look, const std::string& root) {
    const auto names = look.names(root);
    if (!names) return true;
    for (const std::string& name : *names) {
        if (name == "profiles.ini") return true;
        const std::string path = root + "/" + name;
        const PlaceLook::Kind kind = look.kind(path);
        if (kind == PlaceLook::Kind::unknown || kind == PlaceLook::Kind::link) return true;
        if (kind != PlaceLook::Kind::directory) continue;
        for (const char* part : {"/prefs.js", "/Mail", "/ImapMail"})
            if (look.kind(path + part) != PlaceLook::Kind::absent) return true;
    }
    return false;
}

}  // namespace

void MboxUnquoter::release(std::string& out) {
    out.append(static_cast<std::size_t>(quotes_), '>');
    out.append(fromWord.substr(0, matched_));
    quotes_ = 0;
    matched_ = 0;
}

void MboxUnquoter::feed(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (atLineStart_) {
            // Hold back ">"s and "From " until the line shows what it is.
            const char c = bytes[i];
            if (matched_ == 0 && c == '>') {
                ++quotes_;
                ++i;
                continue;
            }
            if (c == fromWord[matched_]) {
                ++i;
                if (++matched_ < fromWord.size()) continue;
                if (quotes_ > 0) {
                    --quotes_;
                    ++unquoted_;
                }
                release(out);
                atLineStart_ = false;
                continue;
            }
            release(out);
            atLineStart_ = false;
        }
        const std::size_t lineEnd = bytes.find('\n', i);
        if (lineEnd == std::string_view::npos) {
            out.append(bytes.substr(i));
            return;
        }
        out.append(bytes.substr(i, lineEnd + 1 - i));
        i = lineEnd + 1;
        atLineStart_ = true;
    }
}

void MboxUnquoter::finish(std::string& out) {
    release(out);
    atLineStart_ = true;
}

std::string LocalMailStores::locatorName(std::string_view name) {
    return FileName::locatorText(name, FileName::Percent::always);
}

std::string LocalMailStores::locatorPath(const std::string& base, const std::string& path) {
    if (!liesWithin(base, path)) return locatorName(path);
    return base + locatorName(std::string_view(path).substr(base.size()));
}

bool LocalMailStores::anyStore(const std::string& home, const FileSystemSource* fs) {
    const PlaceLook look(fs);
    for (const Place& place : places) {
        const std::string root = home + "/" + std::string(place.path);
        const PlaceLook::Kind kind = look.kind(root);
        if (kind == PlaceLook::Kind::absent) continue;
        if (kind == PlaceLook::Kind::unknown || kind == PlaceLook::Kind::link) return true;
        switch (place.kind) {
            case PlaceKind::mboxFile:
                if (kind == PlaceLook::Kind::file) {
                    // An empty ~/mbox is an mailbox with nothing in it yet.
                    const auto head = look.head(root, leadingBlankLimit + fromWord.size());
                    if (!head || head->empty() || startsMbox(*head)) return true;
                }
                break;
            case PlaceKind::thunderbird:
                if (kind == PlaceLook::Kind::directory && thunderbirdHoldsAProfile(look, root)) return true;
                break;
            case PlaceKind::folders:
            case PlaceKind::cache:
                if (kind == PlaceLook::Kind::directory &&
                    foldersHoldAStore(look, root, place.kind == PlaceKind::cache))
                    return true;
                break;
            case PlaceKind::appleMail:
                if (kind != PlaceLook::Kind::directory) break;
                if (const auto names = look.names(root); !names) {
                    return true;
                } else {
                    for (const std::string& name : *names)
                        if (name.size() > 1 && name[0] == 'V' && look.kind(root + "/" + name) == PlaceLook::Kind::directory)
                            return true;
                }
                break;
        }
    }
    return false;
}

void LocalMailStores::collect(SourceOutput& output) const {
    for (const Store& store : stores(output)) walkStore(store, output);
}

LocalMailStores::Followed LocalMailStores::follow(const std::string& link) const {
    const auto refusal = [](std::string code) {
        Followed out;
        out.refused = std::move(code);
        return out;
    };
    struct stat own {};
    if (::lstat(link.c_str(), &own) != 0) return refusal(errnoCode(errno));
    struct stat home {};
    if (::stat(context.home.c_str(), &home) != 0) return refusal(errnoCode(errno));
    // A link someone else put here is not the custodian's way to their mail.
    if (own.st_uid != home.st_uid) return refusal(std::string("EPERM"));
    auto [target, code] = resolvedPath(link);
    if (!target) return refusal(code);
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    if (matcher.match(*target)) return {};
    const auto [realHome, homeCode] = resolvedPath(context.home);
    const bool inHome = realHome && liesWithin(*realHome, *target);
    if (!inHome && mountOwner(*target) != home.st_uid) return refusal(std::string("EPERM"));
    try {
        FileInfo info = context.fs->stat(*target);
        Followed out;
        out.path = std::move(target);
        out.info = std::move(info);
        return out;
    } catch (const FileSystemError& e) {
        return refusal(e.code());
    }
}

std::vector<LocalMailStores::Profile> LocalMailStores::profiles(SourceOutput& output) const {
    const std::string& home = context.home;
    std::vector<Profile> result;
    // Thunderbird as the distribution packs it, as a snap and as a flatpak:
    // each keeps its profiles in a ".thunderbird" folder of its own.
    for (const Place& place : places) {
        if (place.kind != PlaceKind::thunderbird) continue;
        const std::string name(place.store);
        const std::string thunderbird = home + "/" + std::string(place.path);
        // The folder itself may be a link (to a synced or moved copy).
        std::string folder = thunderbird;
        if (const auto info = statOrNone(*context.fs, thunderbird); info && info->kind == FileKind::symlink) {
            const Followed followed = follow(thunderbird);
            if (followed.refused) output.entries.push_back(failedEntry(context, thunderbird, followed.refused));
            if (!followed.path) {
                if (followed.refused) output.unlisted.push_back(messagesBelow(name, thunderbird, thunderbird));
                continue;
            }
            folder = *followed.path;
        }
        const auto children = listed(context, folder, thunderbird, messagesBelow(name, thunderbird, thunderbird), output);
        if (!children) continue;

        // (the path the owner knows the profile by, the base its locators
        // are written from, whether profiles.ini names it)
        struct Named {
            std::string shown;
            std::string base;
            bool named;
        };
        std::vector<Named> candidates;
        if (std::binary_search(children->begin(), children->end(), std::string("profiles.ini"))) {
            try {
                const Bytes ini = context.fs->readFile(folder + "/profiles.ini", 1 << 20);
                for (std::string& path : iniProfiles(std::string(ini.begin(), ini.end()), thunderbird)) {
                    const bool inside = liesWithin(thunderbird, path) && !climbs(path);
                    std::string base = inside ? thunderbird : parentOf(path);
                    if (base.empty()) base = "/";
                    candidates.push_back({std::move(path), std::move(base), true});
                }
            } catch (const FileSystemError& e) {
                output.entries.push_back(failedEntry(context, thunderbird + "/profiles.ini", e.code()));
                // The profiles it names elsewhere are not known this time.
                output.unlisted.push_back(messagesBelow(name, thunderbird, thunderbird));
            }
        }
        for (const std::string& child : *children) candidates.push_back({thunderbird + "/" + child, thunderbird, false});

        // Each profile once, however many ways lead to it.
        std::set<std::string> seen;
        for (const Named& profile : candidates) {
            // Read through the resolved Thunderbird folder where it lies below
            // it; a path that climbs out ("..") is taken as lying elsewhere.
            const bool inside = liesWithin(thunderbird, profile.shown) && !climbs(profile.shown);
            std::string path = inside ? folder + profile.shown.substr(thunderbird.size()) : profile.shown;
            FileInfo info;
            try {
                info = context.fs->stat(path);
            } catch (const FileSystemError& e) {
                if (profile.named) {
                    output.entries.push_back(failedEntry(context, profile.shown, e.code()));
                    output.unlisted.push_back(messagesBelow(name, profile.base, locatorPath(profile.base, profile.shown)));
                }
                continue;
            }
            if (info.kind == FileKind::symlink) {
                const Followed followed = follow(path);
                if (followed.refused) output.entries.push_back(failedEntry(context, profile.shown, followed.refused));
                if (!followed.path) {
                    if (followed.refused)
                        output.unlisted.push_back(messagesBelow(name, profile.base, locatorPath(profile.base, profile.shown)));
                    continue;
                }
                path = *followed.path;
                info = *followed.info;
            } else if (!inside) {
                // A profile elsewhere: the custodian's own, and not excluded.
                const CustodianStorePath where = CustodianStorePath::of(path, context.home, context.accountID);
                if (where.verdict == CustodianStorePath::Verdict::excluded) continue;
                if (where.verdict == CustodianStorePath::Verdict::refused) {
                    output.entries.push_back(failedEntry(context, profile.shown, where.code));
                    output.unlisted.push_back(messagesBelow(name, profile.base, locatorPath(profile.base, profile.shown)));
                    continue;
                }
                path = where.path;
            }
            if (info.kind != FileKind::directory) continue;
            if (!seen.insert(resolvedPath(path).first.value_or(path)).second) continue;
            result.push_back(Profile{name, profile.shown, path, profile.base});
        }
    }
    return result;
}

void LocalMailStores::accountFolders(const Profile& profile, std::vector<Store>& result, SourceOutput& output) const {
    Bytes prefs;
    try {
        prefs = context.fs->readFile(profile.path + "/prefs.js", 16 << 20);
    } catch (const FileSystemError& e) {
        // No settings to read: the profile's own folders are still walked;
        // settings there that could not be read may name folders elsewhere.
        if (!absent(e.code())) output.unlisted.push_back(messagesBelow(profile.client, profile.base, profile.base));
        return;
    }
    const auto [realProfile, profileCode] = resolvedPath(profile.path);
    struct stat homeStat {};
    if (::stat(context.home.c_str(), &homeStat) != 0) return;
    for (const std::string& folder : accountDirectories(std::string(prefs.begin(), prefs.end()))) {
        // Inside the profile: walked with it.
        if (liesWithin(profile.path, folder) || (realProfile && liesWithin(*realProfile, folder))) continue;
        const auto [target, code] = resolvedPath(folder);
        if (target && realProfile && liesWithin(*realProfile, *target)) continue;
        std::string base = parentOf(folder);
        if (base.empty()) base = "/";
        // Named by the account's own settings: its absence is said.
        const CustodianStorePath where = CustodianStorePath::of(folder, context.home, context.accountID);
        if (where.verdict == CustodianStorePath::Verdict::excluded) continue;
        if (where.verdict == CustodianStorePath::Verdict::refused) {
            output.entries.push_back(failedEntry(context, folder, where.code));
            output.unlisted.push_back(messagesBelow(profile.client, base, locatorPath(base, folder)));
            continue;
        }
        result.push_back(Store{.name = profile.client,
                               .root = folder,
                               .base = base,
                               .cached = false,
                               .path = where.path,
                               .named = true,
                               .mboxrd = false});
    }
}

std::vector<LocalMailStores::Store> LocalMailStores::stores(SourceOutput& output) const {
    const std::string& home = context.home;
    std::vector<Store> result;
    for (const Profile& profile : profiles(output)) {
        for (const char* sub : {"Mail", "ImapMail"})
            result.push_back(Store{.name = profile.client,
                                   .root = profile.shown + "/" + sub,
                                   .base = profile.base,
                                   .cached = false,
                                   .path = profile.path + "/" + sub,
                                   .named = false,
                                   .mboxrd = false});
        accountFolders(profile, result, output);
    }
    // Read where their owner keeps them: the root's own path.
    for (const Place& place : places) {
        if (place.kind != PlaceKind::folders && place.kind != PlaceKind::cache && place.kind != PlaceKind::mboxFile)
            continue;
        Store store;
        store.name = std::string(place.store);
        store.root = home + "/" + std::string(place.path);
        store.base = store.root;
        store.cached = place.kind == PlaceKind::cache;
        store.path = store.root;
        result.push_back(std::move(store));
    }
    return result;
}

void LocalMailStores::walkStore(const Store& store, SourceOutput& output) const {
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    if (matcher.match(store.root) || matcher.match(store.path)) return;
    const std::string rootDisplay = locatorPath(store.base, store.root);
    FileInfo info;
    std::string path = store.path;
    try {
        info = context.fs->stat(path);
    } catch (const FileSystemError& e) {
        // A store not there and not named by its owner's settings is one never made.
        if (!absent(e.code()) || store.named) {
            output.entries.push_back(failedEntry(context, rootDisplay, e.code()));
            output.unlisted.push_back(messagesBelow(store, rootDisplay));
        }
        return;
    }
    if (info.kind == FileKind::symlink) {
        const Followed followed = follow(path);
        if (followed.refused) output.entries.push_back(failedEntry(context, rootDisplay, followed.refused));
        if (!followed.path) {
            if (followed.refused) output.unlisted.push_back(messagesBelow(store, rootDisplay));
            return;
        }
        path = *followed.path;
        info = *followed.info;
    }
    if (info.kind == FileKind::file) {
        collectMbox(store, path, store.root, rootDisplay, info, output);
        return;
    }
    if (info.kind != FileKind::directory) return;

    // Depth first; within a folder its messages, then its subfolders in
    // ascending order, each subtree before the next.
    std::vector<Folder> stack{Folder{path, store.root, rootDisplay, {{info.device, info.inode}}}};
    while (!stack.empty()) {
        const Folder place = std::move(stack.back());
        stack.pop_back();
        const auto names = listed(context, place.path, place.display, messagesBelow(store, place.display), output);
        if (!names) continue;
        const auto isFolder = [&](const char* name) {
            if (!std::binary_search(names->begin(), names->end(), std::string(name))) return false;
            const auto sub = statOrNone(*context.fs, place.path + "/" + name);
            return sub && sub->kind == FileKind::directory;
        };
        const bool maildir = isFolder("cur") || isFolder("new");
        if (maildir && store.cached) {
            collectCached(store, place, output);
        } else if (maildir) {
            collectMaildir(store, place, output);
        }
        std::vector<Folder> folders;
        for (const std::string& name : *names) {
            if (maildir && (name == "cur" || name == "new" || name == "tmp")) continue;
            std::string child = place.path + "/" + name;
            const std::string shown = place.shown + "/" + name;
            const std::string display = place.display + "/" + locatorName(name);
            if (matcher.match(child) || matcher.match(shown)) continue;
            // A Maildir's own subfolder that could not be looked at (a folder
            // that lists but cannot be searched) holds this folder's messages,
            // whose locators name this folder.
            const UnlistedItems below = name == "cur" || name == "new" || name == "tmp"
                                            ? messagesBelow(store, place.display)
                                            : messagesBelow(store, display);
            std::optional<FileInfo> childInfo;
            try {
                childInfo = context.fs->stat(child);
            } catch (const FileSystemError& e) {
                // One that could not be looked at may hold messages: named, and its items kept.
                if (!absent(e.code())) {
                    output.entries.push_back(failedEntry(context, display, e.code()));
                    output.unlisted.push_back(below);
                }
                continue;
            }
            if (childInfo->kind == FileKind::symlink) {
                const Followed followed = follow(child);
                if (followed.refused) output.entries.push_back(failedEntry(context, display, followed.refused));
                if (!followed.path) {
                    if (followed.refused) output.unlisted.push_back(below);
                    continue;
                }
                child = *followed.path;
                childInfo = followed.info;
            }
            if (childInfo->kind == FileKind::directory) {
                // A link back to a folder above this one would lead round for ever.
                const std::pair<std::int64_t, std::uint64_t> id{childInfo->device, childInfo->inode};
                if (std::find(place.above.begin(), place.above.end(), id) != place.above.end()) {
                    output.entries.push_back(failedEntry(context, display, std::string("ELOOP")));
                    continue;
                }
                Folder sub{child, shown, display, place.above};
                sub.above.push_back(id);
                folders.push_back(std::move(sub));
            } else if (childInfo->kind == FileKind::file && !store.cached && !endsWith(name, ".msf")) {
                // Thunderbird's ".msf" files are its index, not messages.
                collectMbox(store, child, shown, display, *childInfo, output);
            }
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
    }
}

void LocalMailStores::collectMbox(const Store& store, const std::string& path, const std::string& shown,
                                  const std::string& display, const FileInfo& info, SourceOutput& output) const {
    const std::string place = placeOf(store, display);
    // A client rewrites its mbox whole while it is read (a compaction empties
    // the file and writes it again, or writes a new file over it): what one
    // read saw is taken only when the file held still over it; otherwise it
    // is read again, and after a few reads that each saw it move it is
    // refused by name. Messages staged by an earlier read stay, each checked
    // on its own; a later read leaves out their locators.
    constexpr int reads = 4;
    std::set<std::string> staged;
    bool changing = false;
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt + 1 == reads;
        const FileDescriptor file(openNoFollow(path));
        if (!file.isOpen()) {
            const std::string code = errnoCode(errno);
            if (!absent(code)) {
                output.entries.push_back(failedEntry(context, display, code));
                output.unlisted.push_back(messagesBelow(store, display));
                return;
            }
            if (attempt == 0) return;  // gone before it was read
            if (!last) continue;       // between a client's write and its rename
            changing = true;
            break;
        }
        struct stat before {};
        if (::fstat(file.get(), &before) != 0) return;
        // The file that was walked; a read again takes the file there now.
        if (attempt == 0 && (static_cast<std::int64_t>(before.st_dev) != info.device ||
                             static_cast<std::uint64_t>(before.st_ino) != info.inode))
            return;
        // Whether the file, and the path to it, held still since `before`.
        const auto stillAsBefore = [&] {
            struct stat now {};
            struct stat named {};
            return ::fstat(file.get(), &now) == 0 && sameStamp(before, now) && ::stat(path.c_str(), &named) == 0 &&
                   named.st_dev == now.st_dev && named.st_ino == now.st_ino;
        };
        // An mbox starts with a separator, after blank lines at most; anything
        // else in a mail folder (an index, the filter rules, a log) is not a
        // mailbox.
        std::array<char, leadingBlankLimit + 5> start{};
        const ssize_t n = context.mbox ? context.mbox->readAt(file.get(), start.data(), start.size(), 0)
                                       : readAt(file.get(), start.data(), start.size(), 0);
        if (n == 0) {
            // An mbox emptied (its client removed its last message) holds none
            // of the messages it held; its file, still there, is not sent
            // again. One emptied a moment ago may be a rewrite under way: it
            // is looked at again once it has been still for a moment.
            const auto age = std::chrono::system_clock::now() -
                             std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::seconds(before.st_mtim.tv_sec) + std::chrono::nanoseconds(before.st_mtim.tv_nsec)));
            if (age < quietPeriod) std::this_thread::sleep_for(quietPeriod - age);
            if (stillAsBefore()) {
                output.placePaths[place] = path;
                output.readWhole.push_back(place);
                return;
            }
            if (!last) continue;
            changing = true;
            break;
        }
        if (n < 0) return;
        const std::string_view head(start.data(), static_cast<std::size_t>(n));
        const std::size_t first = head.find_first_not_of("\r\n");
        if (first == std::string_view::npos || head.substr(first, fromWord.size()) != fromWord) {
            // Not a mailbox as it reads now; one that was a mailbox a read ago
            // is being rewritten.
            if (attempt == 0 || stillAsBefore()) return;
            if (!last) continue;
            changing = true;
            break;
        }
        if (!context.mbox) {
            output.entries.push_back(failedEntry(context, display, "ENOTSUP"));
            output.unlisted.push_back(messagesBelow(store, display));
            return;
        }

        // Read whole only to its end; what a window leaves out is named.
        output.placePaths[place] = path;
        // Messages that could not be staged wait for the end of the read: a
        // read the file moved under is not taken.
        std::vector<ManifestEntry> failed;
        // A message is named by what it holds, never by where it lies in the
        // file: a message removed before it or a compaction moves it.
        MboxMessageKey::Twins twins;
        try {
            context.mbox->read(file.get(), [&](const MboxMessage& message) {
                const std::string id = context.mintID();
                const std::string stagedPath = context.stagingDirectory + "/mail/rfc822/" + id + ".eml";
                const CopyOutcome outcome = copyMessage(file.get(), message.separatorOffset, message.end,
                                                        context.mbox.get(), store.mboxrd, stagedPath);
                const std::string key =
                    outcome.copied ? outcome.copied->key
                                   : keyAt(*context.mbox, file.get(), message.separatorOffset, message.end, store.mboxrd);
                const std::string locator = locatorWritten(store, display, twins.locatorKey(key));
                if (staged.contains(locator)) {
                    if (outcome.copied) std::remove(stagedPath.c_str());
                    return;
                }
                if (!outcome.copied) {
                    failed.push_back(failedEntry(context, locator, outcome.refused));
                    return;
                }
                staged.insert(locator);
                const Copied& copied = *outcome.copied;
                std::map<std::string, std::string> times;
                if (const auto received = separatorTime(copied.separator))
                    times["received"] = RFC3339::format(*received, 0);
                JSONObject extra;
                extra.set("mbox_separator", UTF8::lossy(copied.separator));
                if (store.mboxrd) {
                    extra.set("mbox_variant", JSONValue("mboxrd"));
                    if (copied.unquoted > 0) extra.set("mbox_unquoted_lines", copied.unquoted);
                } else {
                    // Whether a ">From " line was quoted by the writer cannot be
                    // told: the lines stay as stored.
                    extra.set("mbox_variant", JSONValue("unknown"));
                    if (copied.unquoted > 0) extra.set("mbox_quoted_lines", copied.unquoted);
                }
                if (message.truncated) extra.set("mime_truncated", JSONValue(true));
                if (message.malformed) extra.set("mime_malformed", JSONValue(true));
                keepRawFolder(extra, relativeTo(store.base, shown));
                appendMessage(context, output, id, locator, stagedPath, copied, std::move(times), std::move(extra),
                              place);
            });
        } catch (const FileSystemError& e) {
            for (ManifestEntry& entry : failed) {
                output.entries.push_back(std::move(entry));
                placeLast(output, place);
            }
            output.entries.push_back(failedEntry(context, display, e.code()));
            // Read in part: the messages after the failure are not known.
            output.unlisted.push_back(messagesBelow(store, display));
            break;
        }
        const bool still = stillAsBefore();
        if (!still && !last) continue;
        for (ManifestEntry& entry : failed) {
            if (staged.contains(entry.locator)) continue;
            output.entries.push_back(std::move(entry));
            placeLast(output, place);
        }
        if (still) {
            output.readWhole.push_back(place);
        } else {
            changing = true;
        }
        break;
    }
    if (changing) {
        // Moved at every read: named as changed while read, its messages not
        // read whole.
        output.entries.push_back(failedEntry(context, display, std::nullopt));
        output.unlisted.push_back(messagesBelow(store, display));
        return;
    }

    // The mbox file itself, as Apple Mail's message files are recorded.
    const std::string locator = UTF8::lossy(display);
    ManifestEntry cache(
        {.entryId = context.mintID(),
         .observation = "present",
         .source = EntrySource{"cache", std::string(MailSource::provider)},
         .locator = locator,
         .tier = Tier::T3,
         .times = EntryTimes{info.fsType, timestampAttributes(info)},
         .xattrs = std::vector<EntryXattr>{},
         .flags = std::vector<EntryFlag>{}});
    JSONObject record;
    if (shown != path) record.set("read_from", UTF8::lossy(path));
    keepRawFolder(record, shown);
    if (!record.empty()) cache.record = JSONValue(std::move(record));
    // Sent from the file read here, the link's target: the locator may name
    // a link, or be no path at all.
    if (locator != path) output.contentRefs[cache.entryId] = path;
    // Gone with its file, never with a message: an mbox emptied is still here.
    SourceContext::placeCopy(output, cache.entryId, MailSource::provider, path);
    const HashOutcome hashed = context.fs->hash(path);
    if (const auto* refused = hashed.ifRefused()) {
        cache.record = JSONValue(JSONObject{{"error", JSONValue(refused->code)}});
        cache.flags = {EntryFlag::refused};
    } else if (const auto* stable = hashed.ifStable()) {
        cache.sha256 = stable->sha256;
        cache.size = stable->size;
        cache.tier = Tiering::tier("cache", std::nullopt, stable->size, context.limits);
    } else {
        cache.flags = {EntryFlag::unstable};
    }
    output.entries.push_back(std::move(cache));
}

void LocalMailStores::collectMaildir(const Store& store, const Folder& folder, SourceOutput& output) const {
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    // A message is known by the part of its name before ":" (its key): it
    // keeps the key when it moves from "new" to "cur" and when its flags
    // change. One file met under two names (a move while the folder is read,
    // a hard link) is taken once. Files that share a key but are not one file
    // are messages of their own: the one with the lowest inode keeps the key
    // as its locator, each other adds ":" and its inode (a key never holds
    // ":", and a rename keeps the inode, so a flag change keeps the locator).
    std::map<std::string, std::vector<FoundFile>> byKey;
    const auto take = [&](const std::string& key, std::string path, const FileInfo& info) {
        std::vector<FoundFile>& files = byKey[key];
        for (const FoundFile& f : files)
            if (f.info.device == info.device && f.info.inode == info.inode) return;
        files.push_back({std::move(path), info});
    };
    // Read whole when "cur" and "new" both list (or are not there); what a
    // window leaves out is named; a refusal adds to what is unlisted.
    const std::string place = placeOf(store, folder.display);
    output.placePaths[place] = folder.path;
    const std::size_t unlistedBefore = output.unlisted.size();
    // The files of a key in "cur" and "new" as they are now: a client renames
    // a message while the folder is read (its flags, or from "new" to "cur").
    const auto filesOf = [&](const std::string& key) {
        std::vector<FoundFile> files;
        for (const char* sub : {"cur", "new"}) {
            const std::string dir = folder.path + "/" + sub;
            if (matcher.match(dir)) continue;
            std::vector<std::string> names;
            try {
                names = context.fs->listDirectory(dir);
            } catch (const FileSystemError& e) {
                // A folder gone meanwhile took its messages with it.
                if (!absent(e.code())) output.unlisted.push_back(messagesBelow(store, folder.display));
                continue;
            }
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                if (name.empty() || name[0] == '.' || name.substr(0, name.find(':')) != key) continue;
                const std::string there = dir + "/" + name;
                if (matcher.match(there)) continue;
                if (const auto info = lookedAt(context, there, messagesBelow(store, folder.display), output);
                    info && info->kind == FileKind::file)
                    files.push_back({there, *info});
            }
        }
        return files;
    };
    for (const char* sub : {"cur", "new"}) {
        const std::string dir = folder.path + "/" + sub;
        if (matcher.match(dir)) continue;
        const auto names = listed(context, dir, folder.display + "/" + sub, messagesBelow(store, folder.display), output);
        if (!names) continue;
        for (const std::string& name : *names) {
            if (name.empty() || name[0] == '.') continue;
            const std::string key = name.substr(0, name.find(':'));
            if (key.empty()) continue;
            const std::string path = dir + "/" + name;
            if (matcher.match(path)) continue;
            if (const auto info = lookedAt(context, path, messagesBelow(store, folder.display), output)) {
                if (info->kind == FileKind::file) take(key, path, *info);
                continue;
            }
            // Renamed since its folder was listed: found by its key. Found
            // nowhere (deleted meanwhile), the folder is not read whole.
            std::vector<FoundFile> moved = filesOf(key);
            if (moved.empty()) output.unlisted.push_back(messagesBelow(store, folder.display));
            for (FoundFile& found : moved) take(key, std::move(found.path), found.info);
        }
    }

    for (auto& [key, files] : byKey) {
        std::sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
            return std::pair(a.info.device, a.info.inode) < std::pair(b.info.device, b.info.inode);
        });
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FoundFile& file = files[i];
            const std::string name = i == 0 ? key : key + ":" + std::to_string(file.info.inode);
            const std::string locator = locatorOf(store, folder.display, name);
            std::map<std::string, std::string> times = timestampAttributes(file.info);
            if (const auto received = maildirTime(key)) times["received"] = RFC3339::format(*received, 0);
            JSONObject extra;
            const std::string fileName = file.path.substr(file.path.rfind('/') + 1);
            keepRawFolder(extra, relativeTo(store.base, folder.shown));
            keepRawName(extra, "file_hex", fileName);
            // Renamed while it is read: the file of its key with its inode (a
            // rename keeps it), wherever it lies now.
            const Relocate relocate = [&, key = key, device = file.info.device,
                                       inode = file.info.inode]() -> std::optional<FoundFile> {
                for (FoundFile& found : filesOf(key))
                    if (found.info.device == device && found.info.inode == inode) return std::move(found);
                return std::nullopt;
            };
            // Found nowhere: deleted during the walk, or renamed again and
            // again. The folder is not taken as read whole for it.
            if (!stageMessageFile(context, output, locator, file.path, file.info, std::move(times), std::move(extra),
                                  place, relocate))
                output.unlisted.push_back(messagesBelow(store, folder.display));
        }
    }
    if (output.unlisted.size() == unlistedBefore) output.readWhole.push_back(place);
}

void LocalMailStores::collectCached(const Store& store, const Folder& folder, SourceOutput& output) const {
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    // Every file below "cur", at any depth (the cache spreads a folder's
    // messages over subfolders by a hash of their names), is one message;
    // its key is its path below "cur". Depth first, in ascending order.
    const std::string cur = folder.path + "/cur";
    const std::string place = placeOf(store, folder.display);
    output.placePaths[place] = folder.path;
    const std::size_t unlistedBefore = output.unlisted.size();
    std::vector<std::string> stack{cur};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        if (matcher.match(dir)) continue;
        const std::string shownDir = folder.display + "/cur" + locatorName(std::string_view(dir).substr(cur.size()));
        const auto names = listed(context, dir, shownDir, messagesBelow(store, folder.display), output);
        if (!names) continue;
        std::vector<std::string> folders;
        for (const std::string& name : *names) {
            if (name.empty() || name[0] == '.') continue;
            const std::string path = dir + "/" + name;
            if (matcher.match(path)) continue;
            const auto info = lookedAt(context, path, messagesBelow(store, folder.display), output);
            if (!info) continue;
            if (info->kind == FileKind::directory) {
                folders.push_back(path);
            } else if (info->kind == FileKind::file) {
                const std::string key = relativeTo(cur, path);
                const std::string locator = locatorOf(store, folder.display, key);
                JSONObject extra;
                keepRawFolder(extra, relativeTo(store.base, folder.shown));
                keepRawName(extra, "file_hex", key);
                stageMessageFile(context, output, locator, path, *info, timestampAttributes(*info), std::move(extra),
                                 place);
            }
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
    }
    if (output.unlisted.size() == unlistedBefore) output.readWhole.push_back(place);
}

}  // namespace orvo
