#include "OrvoCollectorKit/Wire/ManifestEntry.h"

#include <algorithm>
#include <set>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

namespace {

// Lexicographic order of the UTF-8 bytes as unsigned values; a proper prefix first.
bool utf8BytesLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

// EntrySource

JSONValue EntrySource::toJSON() const {
    JSONObject o;
    o.set("kind", kind);
    o.set("provider", provider);
    return JSONValue(std::move(o));
}

EntrySource EntrySource::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return EntrySource{JSONRead::string(o, "kind"), JSONRead::string(o, "provider")};
}

// EntryTimes

JSONValue EntryTimes::toJSON() const {
    JSONObject o;
    o.set("source", source);
    for (const auto& [name, text] : values)
        if (name != "source") o.insert(name, JSONValue(text));
    return JSONValue(std::move(o));
}

EntryTimes EntryTimes::fromJSON(const JSONValue& value) {
    EntryTimes times;
    for (const auto& [name, v] : JSONRead::object(value)) {
        std::string text = WireFields::string(v, name);
        if (name == "source") times.source = std::move(text);
        else times.values.emplace(name, std::move(text));
    }
    return times;
}

// EntryXattr

EntryXattr::EntryXattr(std::string name, std::string rawSha256, std::optional<std::string> rawB64,
                       std::optional<JSONValue> decoded)
    : name(std::move(name)), rawSha256(std::move(rawSha256)), rawB64(std::move(rawB64)), decoded(std::move(decoded)) {}

EntryXattr::EntryXattr(std::string name, const Bytes& raw, std::optional<JSONValue> decoded)
    : name(std::move(name)),
      rawSha256(CollectorDigest::sha256Hex(raw)),
      rawB64(raw.size() <= maxInlineBytes ? std::optional<std::string>(Base64::encode(raw)) : std::nullopt),
      decoded(std::move(decoded)) {}

JSONValue EntryXattr::toJSON() const {
    JSONObject o;
    o.set("name", name);
    o.set("raw_sha256", rawSha256);
    WireFields::put(o, "raw_b64", rawB64, omitWhenAbsent);
    WireFields::put(o, "decoded", decoded, omitWhenAbsent);
    return JSONValue(std::move(o));
}

EntryXattr EntryXattr::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return EntryXattr(JSONRead::string(o, "name"), JSONRead::string(o, "raw_sha256"),
                      JSONRead::optionalString(o, "raw_b64"), WireFields::optionalValue(o, "decoded"));
}

// ManifestEntry

ManifestEntry::ManifestEntry(std::int64_t ordinal, std::string entryId, std::string observation, EntrySource source,
                             std::string locator, std::optional<ProviderIds> providerIds,
                             std::optional<std::int64_t> size, std::optional<std::string> sha256,
                             std::optional<std::string> mime, Tier tier, std::optional<EntryTimes> times,
                             std::vector<EntryXattr> xattrs, std::optional<std::string> parentEntryId,
                             std::optional<JSONValue> record, std::vector<EntryFlag> flags)
    : ordinal(ordinal),
      entryId(std::move(entryId)),
      observation(std::move(observation)),
      source(std::move(source)),
      locator(std::move(locator)),
      providerIds(std::move(providerIds)),
      size(size),
      sha256(std::move(sha256)),
      mime(std::move(mime)),
      tier(tier),
      times(std::move(times)),
      xattrs(std::move(xattrs)),
      parentEntryId(std::move(parentEntryId)),
      record(std::move(record)) {
    std::stable_sort(this->xattrs.begin(), this->xattrs.end(),
                     [](const EntryXattr& a, const EntryXattr& b) { return utf8BytesLess(a.name, b.name); });
    std::set<EntryFlag> unique(flags.begin(), flags.end());
    this->flags.assign(unique.begin(), unique.end());
    std::sort(this->flags.begin(), this->flags.end(), rawTextLess);
}

bool ManifestEntry::hasFlag(EntryFlag flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool ManifestEntry::isCollectable() const {
    if (observation != "present" || !sha256) return false;
    return std::all_of(flags.begin(), flags.end(), [](EntryFlag f) { return f == EntryFlag::derived; });
}

JSONValue ManifestEntry::toJSON() const {
    JSONObject o;
    o.set("ordinal", ordinal);
    o.set("entry_id", entryId);
    o.set("observation", observation);
    o.set("source", source.toJSON());
    o.set("locator", locator);
    WireFields::put(o, "provider_ids", providerIds, nullWhenAbsent, [](const ProviderIds& m) { return WireFields::stringMap(m); });
    WireFields::put(o, "size", size, nullWhenAbsent);
    WireFields::put(o, "sha256", sha256, nullWhenAbsent);
    WireFields::put(o, "mime", mime, nullWhenAbsent);
    o.set("tier", JSONValue(std::string(text(tier))));
    WireFields::put(o, "times", times, nullWhenAbsent, [](const EntryTimes& t) { return t.toJSON(); });
    o.set("xattrs", WireFields::list(xattrs, [](const EntryXattr& x) { return x.toJSON(); }));
    WireFields::put(o, "parent_entry_id", parentEntryId, nullWhenAbsent);
    WireFields::put(o, "record", record, nullWhenAbsent);
    o.set("flags", WireFields::list(flags, [](EntryFlag f) { return JSONValue(std::string(text(f))); }));
    return JSONValue(std::move(o));
}

ManifestEntry ManifestEntry::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    ManifestEntry e{Raw{}};
    e.ordinal = JSONRead::integer(o, "ordinal");
    e.entryId = JSONRead::string(o, "entry_id");
    e.observation = JSONRead::string(o, "observation");
    e.source = EntrySource::fromJSON(JSONRead::required(o, "source"));
    e.locator = JSONRead::string(o, "locator");
    e.providerIds = optionalStringMap(o, "provider_ids");
    e.size = JSONRead::optionalInteger(o, "size");
    e.sha256 = JSONRead::optionalString(o, "sha256");
    e.mime = JSONRead::optionalString(o, "mime");
    std::string tierText = JSONRead::string(o, "tier");
    auto tier = tierFromText(tierText);
    if (!tier) throw DecodingError::dataCorrupted("not a tier");
    e.tier = *tier;
    if (const JSONValue* v = JSONRead::optional(o, "times")) e.times = EntryTimes::fromJSON(*v);
    e.xattrs = list<EntryXattr>(o, "xattrs", [](const JSONValue& v) { return EntryXattr::fromJSON(v); });
    e.parentEntryId = JSONRead::optionalString(o, "parent_entry_id");
    e.record = optionalValue(o, "record");
    e.flags = list<EntryFlag>(o, "flags", [](const JSONValue& v) {
        auto flag = entryFlagFromText(string(v, "flags"));
        if (!flag) throw DecodingError::dataCorrupted("not an entry flag");
        return *flag;
    });
    return e;
}

}  // namespace orvo
