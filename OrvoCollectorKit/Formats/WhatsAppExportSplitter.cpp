/*
 * Turns one WhatsApp export archive into manifest entries. There is one entry for the archive,
 * then one for each member that passes the in-archive hard exclusions; each such member is
 * extracted to a staging file and hashed. Members recognised as chat text are read whole and
 * summarised, and their entries record which referenced media the archive holds. Every other
 * member is parented to the chat that names it, to the first chat, or, with no chat, to the
 * export. The output lists the export entry, then the chats, then the other members, and maps each
 * hashed entry's id to the file holding its bytes.
 */
#include "OrvoCollectorKit/Formats/WhatsAppExportSplitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "OrvoCollectorKit/Formats/UnicodeText.h"
#include "OrvoCollectorKit/Formats/WhatsAppChat.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/MIMEGuess.h"
#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Walk/StagedStreamWriter.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Walk/Tiering.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

namespace {

// The number of bytes of a staged member read to decide whether it is a chat text.
constexpr std::size_t kChatSniffBytes = 16384;
// A locator longer than this is refused with EPATH and carries a hash of the path instead.
constexpr std::size_t kMaxLocatorBytes = 4096;
// Caps the missing media names listed per chat; the missing count still includes all of them.
constexpr std::size_t kMissingMediaListed = 1000;
constexpr const char* kTimestampsNote = "local, zone not stated by the export";

// A size above the largest int64 becomes that maximum instead of turning negative.
std::int64_t clampedSize(std::uint64_t size) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
}

std::string lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The member path with empty parts dropped: no leading, trailing or doubled slashes.
std::string cleanedPath(std::string_view path) {
    std::string out;
    for (const auto& part : ExclusionMatcher::split(path)) {
        if (part.empty()) continue;
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

// The code that a failure carries into an entry's record.
std::string failureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ZipArchive::ZipError& e) {
        return e.code();
    } catch (const FileSystemError& e) {
        return e.code();
    } catch (...) {
        return "EIO";
    }
}

// A missing or non-object record is replaced by an empty object, so an earlier non-object value is
// lost.
JSONObject& recordOf(ManifestEntry& entry) {
    if (!entry.record || !entry.record->isObject()) entry.record = JSONValue::object();
    return entry.record->asObject();
}

JSONValue optionalText(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue::null(); }

// Reads at most `limit` bytes of a staged copy (all of it when limit is none).
// None when the file cannot be opened or read.
std::optional<std::string> readStaged(const std::string& path, std::optional<std::size_t> limit) {
    // With O_NOFOLLOW, a symlink at the staged path fails to open.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.isOpen()) return std::nullopt;
    std::string out;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        std::size_t want = sizeof buffer;
        if (limit) {
            // With a limit of 16384 and 40000 bytes on disk, reading stops at exactly 16384 bytes.
            // EINTR is retried, and any other read error discards what was read.
            if (out.size() >= *limit) break;
            want = std::min(want, *limit - out.size());
        }
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (!ok) return std::nullopt;
    return out;
}

// index points into the kept vector, which is not resized once chats are found, so it stays valid.
struct Chat {
    std::size_t index;  // among the kept members
    WhatsAppChat::Summary summary;
};

}  // namespace

const std::vector<WhatsAppExportSplitter::MemberRule>& WhatsAppExportSplitter::memberRules() {
    static const std::vector<MemberRule> rules = [] {
        std::vector<MemberRule> out;
        for (const auto& rule : HardExclusions::rules()) {
            // Another user's home inside an export is just a folder name.
            if (rule.id == HardExclusions::otherUserRule) continue;
            std::vector<ExclusionMatcher::Segments> patterns;
            for (const auto& pattern : rule.patterns) {
                std::string anywhere;
                if (pattern.starts_with("**/"))
                    anywhere = pattern;
                else if (pattern.starts_with("~/"))
                    anywhere = "**/" + pattern.substr(2);
                else
                    continue;  // absolute and drive paths mean nothing inside an archive
                auto segments = ExclusionMatcher::split(anywhere);
                // The leading empty part lines the pattern up with the "/" that memberExclusion
                // puts before every member path.
                segments.insert(segments.begin(), std::string());
                patterns.push_back(std::move(segments));
            }
            if (!patterns.empty()) out.emplace_back(rule.id, std::move(patterns));
        }
        return out;
    }();
    return rules;
}

// Returns the id of the first matching rule, or the normalize rule's id when the path cannot be
// normalised. Backslashes count as separators, so Windows-style paths are matched too.
std::optional<std::string> WhatsAppExportSplitter::memberExclusion(std::string_view memberPath) {
    std::string path = "/";
    for (char c : memberPath) path.push_back(c == '\\' ? '/' : c);
    std::string normalized;
    try {
        normalized = PathNormalizer::normalize(path, true);
    } catch (const PathNormalizer::Rejection&) {
        return std::string(HardExclusions::normalizeRule);
    }
    // A path containing ':' is also tried with '_' in its place. Sorting fixes which candidate is
    // tried first, so the same rule is reported whichever form matched.
    std::vector<std::string> candidates{normalized};
    std::string underscored = normalized;
    std::replace(underscored.begin(), underscored.end(), ':', '_');
    if (underscored != normalized) candidates.push_back(std::move(underscored));
    std::sort(candidates.begin(), candidates.end());

    for (const auto& candidate : candidates) {
        const auto segments = ExclusionMatcher::split(candidate);
        for (const auto& [id, patterns] : memberRules()) {
            for (auto pattern : patterns) {
                // The pattern is a copy, so the shared rules stay unchanged; the added "**" also
                // matches a path naming exactly the folder or file.
                pattern.push_back("**");  // the named folder or file and everything inside it
                if (ExclusionMatcher::globMatch(pattern, 0, segments, 0)) return id;
            }
        }
    }
    return std::nullopt;
}

std::optional<WhatsAppExportSplitter::Member> WhatsAppExportSplitter::memberEntry(const ZipArchive::Member& member,
                                                                                  const ZipArchive& archive,
                                                                                  const std::string& exportID,
                                                                                  const std::string& exportStaging) const {
    ZipArchive::Reader reader(archive);
    return memberEntry(member, reader, exportID, exportStaging);
}

// Returns none only when the extracted bytes look like a private key. Refused and oversize members
// still get an entry, but with no staged path.
std::optional<WhatsAppExportSplitter::Member> WhatsAppExportSplitter::memberEntry(const ZipArchive::Member& member,
                                                                                  ZipArchive::Reader& reader,
                                                                                  const std::string& exportID,
                                                                                  const std::string& exportStaging) const {
    const std::string id = mintID();
    const std::string cleaned = cleanedPath(member.path);
    // E.g. export id X and member "/Chat//a.jpg" give "export:X/Chat/a.jpg".
    const std::string locator = "export:" + exportID + "/" + cleaned;
    const std::int64_t declaredSize = clampedSize(member.size);

    JSONObject record;
    if (member.modifiedLocal) record.set("zip_mtime_local", *member.modifiedLocal);

    const auto exclusion = memberExclusion(member.path);
    // split skips members matched by other rules but not those the normalizer rejects, so those
    // reach here. Their locator holds the SHA-256 of the raw path, and nothing is extracted.
    if ((exclusion && *exclusion == HardExclusions::normalizeRule) || locator.size() > kMaxLocatorBytes) {
        record.set("error", "EPATH");
        ManifestEntry entry(
            {.entryId = id,
             .observation = "present",
             .source = {"file", std::string(sourceKind)},
             .locator = "export:" + exportID + "/#path-sha256:" + CollectorDigest::sha256Hex(member.path),
             .size = declaredSize,
             .tier = Tier::T1,
             .parentEntryId = exportID,
             .record = JSONValue(std::move(record)),
             .flags = {EntryFlag::refused}});
        return Member{std::move(entry), member, std::nullopt};
    }

    const auto mime = MIMEGuess::guess(lastComponent(cleaned));
    // The tier comes from the MIME type guessed from the file name and from the declared size,
    // before any byte is read.
    const Tier tier = Tiering::tier("file", mime ? std::optional<std::string_view>(*mime) : std::nullopt, declaredSize, limits);
    ManifestEntry entry({.entryId = id,
                         .observation = "present",
                         .source = {"file", std::string(sourceKind)},
                         .locator = locator,
                         .size = declaredSize,
                         .mime = mime,
                         .tier = tier,
                         .parentEntryId = exportID});

    auto refuse = [&](std::string code) {
        record.set("error", std::move(code));
        entry.record = JSONValue(std::move(record));
        entry.flags = {EntryFlag::refused};
        return Member{std::move(entry), member, std::nullopt};
    };

    // Declared sizes decide before a byte is read; extraction then stops the
    // moment more comes out than was declared.
    if (declaredSize > limits.maxObjectBytes) {
        // An oversize member keeps its entry and declared size but is never extracted, so it has
        // no hash and no staged file.
        entry.record = JSONValue(std::move(record));
        entry.flags = {EntryFlag::oversize};
        return Member{std::move(entry), member, std::nullopt};
    }

    std::optional<StagedStreamWriter> writer;
    try {
        // The staging file is named by the entry id, so each member gets its own file under the
        // export's staging directory.
        writer.emplace(exportStaging + "/" + id);
    } catch (...) {
        return refuse(failureCode(std::current_exception()));
    }
    std::string digest;
    try {
        // If extraction fails, the partial file is discarded and the entry is refused with the
        // failure's code.
        reader.extract(member, *writer);
        digest = writer->finish();
    } catch (...) {
        writer->discard();
        return refuse(failureCode(std::current_exception()));
    }
    // Private-key content is dropped entirely: the staged copy is discarded and no entry is made,
    // which split counts as excluded.
    if (HardExclusions::looksLikePrivateKey(writer->leading())) {
        writer->discard();
        return std::nullopt;
    }
    entry.sha256 = digest;
    // The written size replaces the declared one.
    entry.size = writer->size();
    entry.record = JSONValue(std::move(record));
    return Member{std::move(entry), member, writer->path()};
}

// The export entry is built first and filled in as each step succeeds. finishExport puts it in
// front of whatever entries are ready, and each early return relies on that.
WhatsAppExportSplitter::Output WhatsAppExportSplitter::split(const std::string& exportAt,
                                                             const std::optional<EntryTimes>& times) const {
    Output output;
    const std::string exportID = mintID();
    JSONObject exportRecord;
    exportRecord.set("export_name", FileName::displayText(lastComponent(exportAt)));
    ManifestEntry exportEntry({.entryId = exportID,
                               .observation = "present",
                               .source = {"cache", std::string(sourceKind)},
                               .locator = "export:" + exportID,
                               .mime = std::string("application/zip"),
                               .tier = Tier::T3,
                               .times = times});
    auto finishExport = [&](std::vector<ManifestEntry> rest) {
        exportEntry.record = JSONValue(std::move(exportRecord));
        output.entries.clear();
        output.entries.push_back(std::move(exportEntry));
        for (auto& e : rest) output.entries.push_back(std::move(e));
        return std::move(output);
    };

    const StreamingHasher hasher;
    HashOutcome outcome = hasher.hash(exportAt);
    // A hash that reports the file changing while it was read is retried once. A second unstable
    // result flags the entry unstable, with no hash and no content reference, but the members are
    // still processed.
    if (outcome.isUnstable()) outcome = hasher.hash(exportAt);
    if (const auto* stable = outcome.ifStable()) {
        exportEntry.sha256 = stable->sha256;
        exportEntry.size = stable->size;
        // An oversize export is flagged but still split, and its content reference points at the
        // archive itself.
        if (stable->size > limits.maxObjectBytes) exportEntry.flags = {EntryFlag::oversize};
        output.contentRefs[exportID] = exportAt;
    } else if (const auto* refused = outcome.ifRefused()) {
        exportEntry.flags = {EntryFlag::refused};
        exportRecord.set("error", refused->code);
        // A refused archive ends the split with the export entry alone.
        return finishExport({});
    } else {
        exportEntry.flags = {EntryFlag::unstable};
    }

    std::optional<ZipArchive> archive;
    try {
        archive = ZipArchive::open(exportAt);
    } catch (...) {
        // An archive that cannot be opened also yields only the export entry, with the error code
        // in its record.
        exportRecord.set("error", failureCode(std::current_exception()));
        return finishExport({});
    }
    const std::string exportStaging = stagingDirectory + "/whatsapp/" + exportID;

    // One open file and one inflater for all the members.
    ZipArchive::Reader reader(*archive);
    std::vector<Member> kept;
    std::int64_t excluded = 0;
    // Directories make no entry. Members matched by an exclusion rule, or dropped by memberEntry,
    // are counted but make no entry either; members the normalizer rejects still get a refused
    // entry.
    for (const auto& member : archive->members) {
        if (member.isDirectory()) continue;
        const auto rule = memberExclusion(member.path);
        if (rule && *rule != HardExclusions::normalizeRule) {
            ++excluded;
            continue;
        }
        auto made = memberEntry(member, reader, exportID, exportStaging);
        if (!made) {
            ++excluded;
            continue;
        }
        kept.push_back(std::move(*made));
    }

    // Chat texts: recognised from their name or first lines, then read whole.
    std::vector<Chat> chats;
    std::vector<bool> isChat(kept.size(), false);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto& m = kept[i];
        // Only members that were extracted and hashed can be chat texts.
        if (!m.staged || !m.entry.sha256) continue;
        const auto leading = readStaged(*m.staged, kChatSniffBytes);
        if (!leading) continue;
        // The whole text is read only after the first 16384 bytes pass isChatFile. A text that is
        // not valid UTF-8 stays an ordinary member.
        if (!WhatsAppChat::isChatFile(m.member.path, FileName::displayText(*leading))) continue;
        const auto text = readStaged(*m.staged, std::nullopt);
        if (!text || !FileName::isValidUTF8(*text)) continue;
        m.entry.source.kind = "chat_export";
        m.entry.mime = "text/plain";
        m.entry.tier = Tier::T1;
        isChat[i] = true;
        chats.push_back(Chat{i, WhatsAppChat::summarize(*text)});
    }
    exportRecord.set("chat_text_found", !chats.empty());
    exportRecord.set("members_excluded", excluded);

    // Media are linked to the chat that names them (or the first chat).
    struct NamedMedia {
        std::optional<std::string> sha256;
    };
    // Two members with the same file name in different folders share one key, and the later one's
    // hash wins.
    std::map<std::string, NamedMedia> mediaByName;  // keyed by the canonically composed name
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (isChat[i]) continue;
        auto& m = kept[i];
        // Linking goes by file name only, whatever folder the member is in.
        const std::string name = lastComponent(m.member.path);
        mediaByName[UnicodeText::nfc(name)] = NamedMedia{m.entry.sha256};
        const Chat* chosen = nullptr;
        for (const auto& chat : chats) {
            if (chat.summary.referenced.contains(name)) {
                chosen = &chat;
                break;
            }
        }
        // E.g. with chats A and B, a file named only in B goes under B. A file named in neither
        // goes under A with referenced_in_chat false.
        if (!chosen && !chats.empty()) chosen = &chats.front();
        JSONObject& record = recordOf(m.entry);
        const WhatsAppChat::Reference* reference = chosen ? chosen->summary.referenced.find(name) : nullptr;
        record.set("referenced_in_chat", reference != nullptr);
        if (reference) {
            record.set("sent_local", reference->local);
            if (reference->sender) record.set("sender", *reference->sender);
        }
        // With no chat at all, media stay directly under the export.
        m.entry.parentEntryId = chosen ? kept[chosen->index].entry.entryId : exportID;
    }

    for (const auto& chat : chats) {
        auto& entry = kept[chat.index].entry;
        const auto& s = chat.summary;
        JSONObject& record = recordOf(entry);
        record.set("chat_dialect", optionalText(s.dialect));
        record.set("date_order", s.dateOrder);
        JSONValue::Array participants;
        for (const auto& p : s.participants) participants.emplace_back(p);
        record.set("participants", JSONValue(std::move(participants)));
        record.set("message_count", s.messageCount);
        record.set("system_count", s.systemCount);
        record.set("first_local", optionalText(s.firstLocal));
        record.set("last_local", optionalText(s.lastLocal));
        const auto names = s.referencedNames();
        JSONObject media;
        JSONValue::Array missingListed;
        std::int64_t missing = 0;
        // Each referenced name maps to the member's hash, or to null when that member has none
        // (oversize or refused). Names with no member are counted as missing and listed up to the
        // cap.
        for (const auto& name : names) {
            const auto found = mediaByName.find(UnicodeText::nfc(name));
            if (found != mediaByName.end()) {
                media.set(name, optionalText(found->second.sha256));
            } else {
                if (missingListed.size() < kMissingMediaListed) missingListed.emplace_back(name);
                ++missing;
            }
        }
        record.set("media_referenced", static_cast<std::int64_t>(names.size()));
        record.set("media", JSONValue(std::move(media)));
        record.set("media_referenced_not_in_export", JSONValue(std::move(missingListed)));
        record.set("media_missing_count", missing);
        record.set("timestamps", kTimestampsNote);
        entry.parentEntryId = exportID;
    }

    // The chats come first in archive order, then the other members in archive order.
    std::vector<ManifestEntry> rest;
    for (const auto& chat : chats) rest.push_back(kept[chat.index].entry);
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (!isChat[i]) rest.push_back(kept[i].entry);
    // Only members with both a staged file and a hash get a content reference.
    for (const auto& m : kept)
        if (m.staged && m.entry.sha256) output.contentRefs[m.entry.entryId] = *m.staged;
    return finishExport(std::move(rest));
}

}  // namespace orvo
