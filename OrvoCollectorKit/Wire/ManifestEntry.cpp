/*
 * Gives the parts of a manifest entry, namely its source, times, extended attributes and the entry
 * itself, their JSON form. EntrySource, EntryXattr and ManifestEntry go through descriptor tables
 * shared by the writer and the reader, with tier and flags carried as their text names; EntryTimes
 * is built by hand. Constructing a ManifestEntry sorts its attributes by name bytes and
 * de-duplicates and sorts its flags; reading one from JSON does neither.
 */
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

#include <algorithm>
#include <set>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

// Lexicographic order of the UTF-8 bytes as unsigned values; a proper prefix first.
bool utf8BytesLess(const std::string& a, const std::string& b) {
    // The cast matters where char is signed: without it a byte such as 0xC3, which starts "é",
    // would sort before "z" (0x7A) instead of after it.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// Passed to WireFields::EnumText so that a tier is written as its text and read back from that
// text.
struct TierNames {
    static std::string_view text(Tier t) { return orvo::text(t); }
    static std::optional<Tier> fromText(std::string_view t) { return tierFromText(t); }
    static constexpr const char* unknown = "not a tier";
};

struct FlagNames {
    static std::string_view text(EntryFlag f) { return orvo::text(f); }
    static std::optional<EntryFlag> fromText(std::string_view t) { return entryFlagFromText(t); }
    static constexpr const char* unknown = "not an entry flag";
};

constexpr auto sourceFields = std::tuple{
    required("kind", &EntrySource::kind),
    required("provider", &EntrySource::provider),
};

// An absent raw_b64 or decoded is left out of the object entirely, unlike the entry's optional
// fields, which are written as null.
constexpr auto xattrFields = std::tuple{
    required("name", &EntryXattr::name),
    required("raw_sha256", &EntryXattr::rawSha256),
    optional("raw_b64", &EntryXattr::rawB64, Absent::omit),
    optional("decoded", &EntryXattr::decoded, Absent::omit),
};

constexpr auto entryFields = std::tuple{
    required("ordinal", &ManifestEntry::ordinal),
    required("entry_id", &ManifestEntry::entryId),
    required("observation", &ManifestEntry::observation),
    required("source", &ManifestEntry::source),
    required("locator", &ManifestEntry::locator),
    optional("provider_ids", &ManifestEntry::providerIds, Absent::null),
    optional("size", &ManifestEntry::size, Absent::null),
    optional("sha256", &ManifestEntry::sha256, Absent::null),
    optional("mime", &ManifestEntry::mime, Absent::null),
    required<WireFields::EnumText<Tier, TierNames>>("tier", &ManifestEntry::tier),
    optional("times", &ManifestEntry::times, Absent::null),
    required("xattrs", &ManifestEntry::xattrs),
    optional("parent_entry_id", &ManifestEntry::parentEntryId, Absent::null),
    optional("record", &ManifestEntry::record, Absent::null),
    required<WireFields::ListOf<WireFields::EnumText<EntryFlag, FlagNames>>>("flags", &ManifestEntry::flags),
};

}  // namespace

// EntrySource

JSONValue EntrySource::toJSON() const { return WireFields::write(*this, sourceFields); }

EntrySource EntrySource::fromJSON(const JSONValue& value) { return WireFields::read<EntrySource>(value, sourceFields); }

// EntryTimes

JSONValue EntryTimes::toJSON() const {
    // source is set first so it leads the object, and a values entry named source is skipped so it
    // cannot displace it; insert also drops any later name canonically equivalent to an earlier
    // one.
    JSONObject o;
    o.set("source", source);
    for (const auto& [name, text] : values)
        if (name != "source") o.insert(name, JSONValue(text));
    return JSONValue(std::move(o));
}

EntryTimes EntryTimes::fromJSON(const JSONValue& value) {
    EntryTimes times;
    // Every member must be text; source fills the field of that name, and any other member goes
    // into values under its name as read.
    for (const auto& [name, v] : JSONRead::object(value)) {
        std::string text = WireFields::Text::read(v, name);
        if (name == "source") times.source = std::move(text);
        else times.values.emplace(name, std::move(text));
    }
    return times;
}

// EntryXattr

EntryXattr::EntryXattr(std::string nameValue, std::string rawSha256Value, std::optional<std::string> rawB64Value,
                       std::optional<JSONValue> decodedValue)
    : name(std::move(nameValue)),
      rawSha256(std::move(rawSha256Value)),
      rawB64(std::move(rawB64Value)),
      decoded(std::move(decodedValue)) {}

// Always hashes the raw bytes, but inlines their Base64 only up to maxInlineBytes, the limit
// included; larger values carry just the hash.
EntryXattr::EntryXattr(std::string nameValue, const Bytes& raw, std::optional<JSONValue> decodedValue)
    : name(std::move(nameValue)),
      rawSha256(CollectorDigest::sha256Hex(raw)),
      rawB64(raw.size() <= maxInlineBytes ? std::optional<std::string>(Base64::encode(raw)) : std::nullopt),
      decoded(std::move(decodedValue)) {}

JSONValue EntryXattr::toJSON() const { return WireFields::write(*this, xattrFields); }

EntryXattr EntryXattr::fromJSON(const JSONValue& value) {
    // Placeholders that readInto overwrites; std::string{} selects this constructor rather than
    // the one taking raw Bytes.
    EntryXattr x({}, std::string{}, std::nullopt, std::nullopt);
    WireFields::readInto(x, value, xattrFields);
    return x;
}

// ManifestEntry

ManifestEntry::ManifestEntry(ManifestEntryFields fields) : ManifestEntryFields(std::move(fields)) {
    // Stable, so attributes with the same name keep the order they were given in.
    std::stable_sort(this->xattrs.begin(), this->xattrs.end(),
                     [](const EntryXattr& a, const EntryXattr& b) { return utf8BytesLess(a.name, b.name); });
    // The set drops repeated flags but leaves them in enumerator order, which the sort below
    // replaces with rawTextLess order.
    std::set<EntryFlag> unique(flags.begin(), flags.end());
    flags.assign(unique.begin(), unique.end());
    std::sort(this->flags.begin(), this->flags.end(), rawTextLess);
}

bool ManifestEntry::hasFlag(EntryFlag flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool ManifestEntry::isCollectable() const {
    // Collectable only when observed present with a known hash and no flag other than derived; no
    // flags at all passes, while flags {derived, any other} fails.
    if (observation != "present" || !sha256) return false;
    return std::all_of(flags.begin(), flags.end(), [](EntryFlag f) { return f == EntryFlag::derived; });
}

JSONValue ManifestEntry::toJSON() const { return WireFields::write(*this, entryFields); }

ManifestEntry ManifestEntry::fromJSON(const JSONValue& value) {
    // As read: the order of the attributes and flags is the sender's.
    ManifestEntry e{Raw{}};
    WireFields::readInto(e, value, entryFields);
    return e;
}

}  // namespace orvo
