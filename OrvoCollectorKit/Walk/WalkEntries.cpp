// The entries the walker builds: common fields, failed paths, symbolic links
// and regular files (date window, cloud placeholders, private-key sniff, hash,
// size limit, tier, extended attributes).
#include <plist/plist.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>

#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/MIMEGuess.h"
#include "OrvoCollectorKit/Walk/Tiering.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// The only extended attribute decodeXattr turns into JSON; it is also one of the names xattrNames
// asks the source to read.
constexpr const char* whereFromsName = "com.apple.metadata:kMDItemWhereFroms";
// How many leading bytes readWalkedFile hands to the private-key check, made 64-bit to match the
// size arithmetic used with it.
constexpr std::int64_t sniffBytes = static_cast<std::int64_t>(HardExclusions::sniffLength);

// Builds "fsType:device:inode"; for example fsType "apfs", device 5 and inode 42 give "apfs:5:42".
// Each 24-byte buffer holds the decimal form of any 64-bit value, sign included.
std::string fileID(const FileInfo& info) {
    // The numbers written in place: no text of their own for each.
    char device[24];
    char inode[24];
    char* deviceEnd = std::to_chars(device, device + sizeof device, info.device).ptr;
    char* inodeEnd = std::to_chars(inode, inode + sizeof inode, info.inode).ptr;
    std::string id;
    // Exact final length (type, two colons, both digit runs), so the appends below never
    // reallocate.
    id.reserve(info.fsType.size() + 2 + static_cast<std::size_t>((deviceEnd - device) + (inodeEnd - inode)));
    id += info.fsType;
    id += ':';
    id.append(device, deviceEnd);
    id += ':';
    id.append(inode, inodeEnd);
    return id;
}

// Each time that is present becomes an RFC3339 string under its own name; absent times are left
// out rather than written empty, and the source is the file system type.
EntryTimes timesOf(const FileInfo& info) {
    EntryTimes times;
    times.source = info.fsType;
    // In ascending key order, each at the end: no search of the map and no
    // key text built to look one up.
    auto& values = times.values;
    // The hint only stays cheap because "birthtime" < "ctime" < "mtime" alphabetically; a new time
    // must be inserted at its sorted place to keep that.
    if (info.birthtime)
        values.emplace_hint(values.end(), "birthtime", RFC3339::format(info.birthtime->seconds, info.birthtime->nanoseconds));
    if (info.ctime) values.emplace_hint(values.end(), "ctime", RFC3339::format(info.ctime->seconds, info.ctime->nanoseconds));
    if (info.mtime) values.emplace_hint(values.end(), "mtime", RFC3339::format(info.mtime->seconds, info.mtime->nanoseconds));
    return times;
}

// Adds one member to the entry's record (made when it has none).
void setRecord(ManifestEntry& entry, const std::string& key, JSONValue value) {
    // Copies any existing object, sets the key (replacing an earlier value under it) and stores
    // the whole object back; a record that holds something other than an object is replaced by one
    // with just this key.
    JSONObject record;
    if (entry.record)
        if (const JSONObject* kept = entry.record->ifObject()) record = *kept;
    record.set(key, std::move(value));
    entry.record = JSONValue(std::move(record));
}

// The item's own name: what follows the path's last "/".
std::string_view nameOf(std::string_view path) {
    // For "a/b/c.txt" this gives "c.txt"; a path with no slash is its own name, and a path ending
    // in "/" gives an empty name.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Deleter for libplist trees, so the parsed root is freed on every return below, including the
// early ones inside the loop.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The texts of a binary or XML property list whose top level is an array of
// strings.
std::optional<std::vector<std::string>> plistStrings(const Bytes& value) {
    // plist_from_memory takes a 32-bit length, so larger values are refused before the cast
    // instead of being truncated.
    if (value.empty() || value.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    // The call's result is not checked; a failed parse is seen as raw still being null.
    plist_from_memory(reinterpret_cast<const char*>(value.data()), static_cast<std::uint32_t>(value.size()), &raw);
    PlistPtr root(raw);
    // A top level other than an array gives nullopt, which lets decodeXattr fall back to the text
    // form.
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> out;
    const std::uint32_t count = plist_array_get_size(root.get());
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(root.get(), i);
        // One non-string element rejects the whole list rather than being skipped.
        if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        std::uint64_t length = 0;
        // The pointer and length refer into the tree, which root keeps alive until displayText
        // below has used them.
        const char* text = plist_get_string_ptr(item, &length);
        if (!text) return std::nullopt;
        out.push_back(FileName::displayText(std::string_view(text, static_cast<std::size_t>(length))));
    }
    return out;
}

// The old text form of property lists, for an array of strings only:
// ( "a", b, "c" ) with quoted strings (\\ escapes, \U and octal) or bare
// words, and C comments.
class TextPlist {
public:
    // Keeps only a view, so the text must outlive the parser; i_ is never reset, so strings()
    // gives a meaningful answer only on its first call.
    explicit TextPlist(std::string_view text) : s_(text) {}

    // Examples: ( "a", b ) gives ["a", "b"]; () gives an empty list; ("a" "b") gives nullopt
    // because neither a comma nor ")" follows the first item.
    std::optional<std::vector<std::string>> strings() {
        std::vector<std::string> out;
        skipSpace();
        if (!eat('(')) return std::nullopt;
        skipSpace();
        // An empty list is accepted and yields an empty vector, not nullopt.
        if (eat(')')) return finish(std::move(out));
        for (;;) {
            skipSpace();
            auto item = string();
            if (!item) return std::nullopt;
            out.push_back(FileName::displayText(*item));
            skipSpace();
            if (eat(',')) {
                skipSpace();
                // So ("a",) yields ["a"], while a second comma, as in ("a",,), fails in string().
                if (eat(')')) return finish(std::move(out));  // a trailing comma is allowed
                continue;
            }
            if (eat(')')) return finish(std::move(out));
            return std::nullopt;
        }
    }

private:
    // Anything left after the closing parenthesis other than space or comments, as in ("a") x,
    // rejects the whole list.
    std::optional<std::vector<std::string>> finish(std::vector<std::string> out) {
        skipSpace();
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (s_.substr(i_, 2) == "//") {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (s_.substr(i_, 2) == "/*") {
                const std::size_t end = s_.find("*/", i_ + 2);
                i_ = end == std::string_view::npos ? s_.size() : end + 2;
            } else {
                return;
            }
        }
    }
    // Characters allowed in an unquoted word; anything else ends the word.
    static bool bare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }
    // A bare word is returned as written with no escape handling; an empty word, such as a stray
    // comma, gives nullopt.
    std::optional<std::string> string() {
        if (i_ >= s_.size()) return std::nullopt;
        if (s_[i_] != '"') {
            const std::size_t start = i_;
            while (i_ < s_.size() && bare(s_[i_])) ++i_;
            if (i_ == start) return std::nullopt;
            return std::string(s_.substr(start, i_ - start));
        }
        ++i_;
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last character cannot be resolved, so the string fails.
            if (i_ >= s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                // Reads up to four hex digits and stops at the first non-hex one: "\U00e9" appends
                // U+00E9 as UTF-8, "\U41x" appends "A" followed by a plain "x", and "\Uzz" fails
                // with no digits.
                case 'U': {
                    std::uint32_t cp = 0;
                    int digits = 0;
                    for (; digits < 4 && i_ < s_.size(); ++digits, ++i_) {
                        const char h = s_[i_];
                        int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                      : (h >= 'A' && h <= 'F')  ? h - 'A' + 10
                                                                                : -1;
                        if (v < 0) break;
                        cp = cp * 16 + static_cast<std::uint32_t>(v);
                    }
                    if (digits == 0) return std::nullopt;
                    UTF8::append(out, cp);
                    break;
                }
                default:
                    // Up to three octal digits in all, kept to one byte: "\101" gives 65 ("A"),
                    // and "\777" gives 511 & 0xFF = 255.
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k, ++i_)
                            v = v * 8 + static_cast<std::uint32_t>(s_[i_] - '0');
                        out.push_back(static_cast<char>(v & 0xFF));
                    } else {
                        out.push_back(e);  // \" \\ and any other escaped character stand for themselves
                    }
            }
        }
        // Reached when the text ends before the closing quote.
        return std::nullopt;  // unterminated
    }

    // The text being parsed, not owned.
    std::string_view s_;
    // Index of the next unread character; every helper advances it and none moves it back.
    std::size_t i_ = 0;
};

}  // namespace

// A function-local static, built on the first call and the same vector on every later one;
// fileEntry passes it as the set of attributes to read.
const std::vector<std::string>& Walker::xattrNames() {
    static const std::vector<std::string> names{"com.apple.metadata:kMDItemDownloadedDate", whereFromsName,
                                                "com.apple.quarantine"};
    return names;
}

// Compares the first ten characters of the RFC3339 mtime, the year-month-day part, as text against
// inclusive bounds, so the bounds order correctly only in that zero-padded form; no window or no
// mtime lets the item through.
bool Walker::insideDateWindow(const std::optional<FileTime>& mtime) const {
    if ((!plan_.dateStart && !plan_.dateEnd) || !mtime) return true;
    const std::string date = RFC3339::format(mtime->seconds, mtime->nanoseconds).substr(0, 10);
    if (plan_.dateStart && *plan_.dateStart != date && *plan_.dateStart > date) return false;
    if (plan_.dateEnd && *plan_.dateEnd != date && *plan_.dateEnd < date) return false;
    return true;
}

// Same as the three-argument form, with a freshly minted entry ID.
ManifestEntry Walker::baseEntry(const std::string& path, const FileInfo& info) const {
    return baseEntry(path, info, mintID());
}

// MIME and size are filled only for regular files; the tier from kind "file" is provisional, since
// fileEntry computes it again once the read size is known, and other kinds with no size and no
// MIME come out T1.
ManifestEntry Walker::baseEntry(const std::string& path, const FileInfo& info, std::string id) const {
    const bool regular = info.kind == FileKind::file;
    std::string locator = FileName::locatorText(path);
    std::optional<std::string> mime;
    if (regular) {
        // When locatorText left the path unchanged, the name is taken from the locator; otherwise
        // the raw name goes through displayText first, so the guess works from readable text.
        mime = locator == path ? MIMEGuess::guess(nameOf(locator))
                               : MIMEGuess::guess(FileName::displayText(nameOf(path)));
    }
    std::optional<std::int64_t> size;
    if (regular) size = info.size;
    const Tier tier = Tiering::tier("file", mime, size, plan_.limits);
    ManifestEntry::ProviderIds ids;
    ids.emplace("file_id", fileID(info));
    ManifestEntry entry({.entryId = std::move(id),
                         .observation = "present",
                         .source = {"file", "fs"},
                         .locator = std::move(locator),
                         .providerIds = std::move(ids),
                         .size = size,
                         .mime = std::move(mime),
                         .tier = tier,
                         .times = timesOf(info)});
    // Adds name_hex when the item's own name is not valid UTF-8, so the raw bytes can still be
    // recovered.
    keepRawName(entry, path);
    return entry;
}

void Walker::keepRawName(ManifestEntry& entry, std::string_view path) {
    const std::string_view name = nameOf(path);
    // Only the last path component is checked and hex-encoded, not the parent directories.
    if (!FileName::isValidUTF8(name)) setRecord(entry, "name_hex", JSONValue(FileName::hex(name)));
}

ManifestEntry Walker::errorEntry(const std::string& path, const std::string& code,
                                 const std::optional<FileInfo>& info) const {
    return errorEntry(path, code, info, mintID());
}

// With FileInfo the full base entry is kept, so size, MIME and times are still reported; without
// it a minimal T1 entry carries just the locator. Both record the error code and carry refused as
// their only flag.
ManifestEntry Walker::errorEntry(const std::string& path, const std::string& code, const std::optional<FileInfo>& info,
                                 std::string id) const {
    if (info) {
        ManifestEntry entry = baseEntry(path, *info, std::move(id));
        // Ensures a refused entry carries no digest.
        entry.sha256.reset();
        setRecord(entry, "error", JSONValue(code));
        entry.flags = {EntryFlag::refused};
        return entry;
    }
    ManifestEntry entry({.entryId = std::move(id),
                         .observation = "present",
                         .source = {"file", "fs"},
                         .locator = FileName::locatorText(path),
                         .tier = Tier::T1,
                         .flags = {EntryFlag::refused}});
    keepRawName(entry, path);
    setRecord(entry, "error", JSONValue(code));
    return entry;
}

// The target comes from the FileInfo gathered during the walk, and an unknown target is recorded
// as an empty string; symlink replaces any other flags.
ManifestEntry Walker::symlinkEntry(const std::string& path, const FileInfo& info, std::string id) const {
    ManifestEntry entry = baseEntry(path, info, std::move(id));
    setRecord(entry, "target", JSONValue(info.symlinkTarget.value_or("")));
    entry.flags = {EntryFlag::symlink};
    return entry;
}

std::optional<ManifestEntry> Walker::fileEntry(const std::string& path, const FileInfo& info) const {
    // Reads through the walker's own source and always mints an ID.
    return fileEntry(*source_, path, info);
}

std::optional<ManifestEntry> Walker::fileEntry(const FileSystemSource& source, const std::string& path,
                                               const FileInfo& info) const {
    // identified is required by the full form but not reported to these callers.
    bool identified = false;
    return fileEntry(source, path, info, true, identified);
}

std::optional<ManifestEntry> Walker::fileEntry(const FileSystemSource& source, const std::string& path,
                                               const FileInfo& info, bool identify, bool& identified) const {
    // identified turns true once the item passes the date window, whether or not an ID was minted;
    // false means the item was skipped by date and no entry was built.
    identified = false;
    if (!insideDateWindow(info.mtime)) return std::nullopt;

    ManifestEntry entry = baseEntry(path, info, identify ? mintID() : std::string());
    identified = true;
    // The size is dropped and the tier recomputed with no size, which gives T2 for media and T1
    // for anything else.
    if (info.isDataless) {
        // Never read: reading would download a cloud-only file.
        entry.size.reset();
        entry.tier = Tiering::tier("file", entry.mime, std::nullopt, plan_.limits);
        entry.flags = {EntryFlag::dataless};
        return entry;
    }

    // The sniff, the hash and the attributes come from one read of the file
    // (the source's), which must still be the walked one.
    FileSystemSource::WalkedFile read;
    // Error codes the source names are kept as they are; any other std::exception is recorded as
    // "EIO", and exceptions of other types propagate to the caller.
    try {
        read = source.readWalkedFile(
            path, info, sniffBytes, [](const Bytes& leading) { return HardExclusions::looksLikePrivateKey(leading); },
            xattrNames());
    } catch (const FileSystemError& e) {
        setRecord(entry, "error", JSONValue(e.code()));
        entry.flags = {EntryFlag::refused};
        return entry;
    } catch (const std::exception&) {
        // A failure the source does not name: still listed, never lost.
        setRecord(entry, "error", JSONValue("EIO"));
        entry.flags = {EntryFlag::refused};
        return entry;
    }
    // A private key is never listed, even when its name passed every exclusion.
    if (read.dropped) return std::nullopt;

    std::vector<EntryFlag> flags;
    HashOutcome& outcome = read.hash;
    // A hash refused with its own code yields a refused entry with no digest, and its size stays
    // at the walked one.
    if (const auto* refused = outcome.ifRefused()) {
        setRecord(entry, "error", JSONValue(refused->code));
        entry.flags = {EntryFlag::refused};
        return entry;
    }
    // A stable hash replaces the walked size with the number of bytes actually hashed; an unstable
    // one keeps the walked size and leaves the digest unset.
    if (auto* stable = outcome.ifStable()) {
        entry.sha256 = std::move(stable->sha256);
        entry.size = stable->size;
    } else {
        flags.push_back(EntryFlag::unstable);
    }
    // Checked against the hashed size, so a file that grew past maxObjectBytes after the walk is
    // still caught.
    if (Tiering::isOversize(entry.size, plan_.limits)) flags.push_back(EntryFlag::oversize);
    // Recomputed because the size may have changed or been confirmed by the read.
    entry.tier = Tiering::tier("file", entry.mime, entry.size, plan_.limits);

    // Nothing to put in order (the common case): the entry begun is the
    // entry, without building it a second time.
    if (read.xattrs.empty() && flags.size() <= 1) {
        entry.flags = std::move(flags);
        return entry;
    }
    // Each attribute keeps its raw bytes, and where decodeXattr understands it, a JSON form is
    // stored alongside.
    std::vector<EntryXattr> xattrs;
    for (const auto& [name, value] : read.xattrs) {
        xattrs.emplace_back(name, value, decodeXattr(name, value));
    }
    // The constructor puts attributes and flags into their one order.
    return ManifestEntry({.ordinal = entry.ordinal,
                          .entryId = std::move(entry.entryId),
                          .observation = std::move(entry.observation),
                          .source = std::move(entry.source),
                          .locator = std::move(entry.locator),
                          .providerIds = std::move(entry.providerIds),
                          .size = entry.size,
                          .sha256 = std::move(entry.sha256),
                          .mime = std::move(entry.mime),
                          .tier = entry.tier,
                          .times = std::move(entry.times),
                          .xattrs = std::move(xattrs),
                          .record = std::move(entry.record),
                          .flags = std::move(flags)});
}

// Only the where-froms attribute is decoded. Binary and XML lists go through libplist first; the
// older text form is tried only when the bytes neither start with "bplist" nor contain "<plist",
// so a damaged binary or XML list is not reread as text. Any failure gives nullopt.
std::optional<JSONValue> Walker::decodeXattr(const std::string& name, const Bytes& value) {
    if (name != whereFromsName) return std::nullopt;
    std::optional<std::vector<std::string>> texts = plistStrings(value);
    if (!texts) {
        const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        if (text.rfind("bplist", 0) != 0 && text.find("<plist") == std::string_view::npos) texts = TextPlist(text).strings();
    }
    if (!texts) return std::nullopt;
    JSONValue::Array array;
    array.reserve(texts->size());
    for (std::string& t : *texts) array.emplace_back(std::move(t));
    return JSONValue(std::move(array));
}

}  // namespace orvo
