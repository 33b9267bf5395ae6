#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/EntryFlag.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

// Kind of item and the component that produced its entry ("fs" for the
// file-system walk).
struct EntrySource {
    std::string kind;
    std::string provider;

    JSONValue toJSON() const;
    static EntrySource fromJSON(const JSONValue& value);
    bool operator==(const EntrySource&) const = default;
};

// The item's times: where they come from, and named time texts.
struct EntryTimes {
    using Key = std::string;

    std::string source;
    std::map<Key, std::string> values;

    // One flat object: "source" and each named time. A named time called
    // "source" cannot be told apart from the times' source on the wire, so it
    // is not written.
    JSONValue toJSON() const;
    // Every member must be a text; the one named "source" becomes `source`
    // (empty when missing).
    static EntryTimes fromJSON(const JSONValue& value);
    bool operator==(const EntryTimes&) const = default;
};

// One extended attribute of an item.
struct EntryXattr {
    // Largest raw value whose bytes travel inline as `raw_b64`.
    static constexpr std::size_t maxInlineBytes = 4096;

    std::string name;
    std::string rawSha256;
    std::optional<std::string> rawB64;
    std::optional<JSONValue> decoded;

    EntryXattr(std::string name, std::string rawSha256, std::optional<std::string> rawB64,
               std::optional<JSONValue> decoded);
    // From the raw value: its SHA-256, and its standard Base64 when it has at
    // most 4096 bytes.
    EntryXattr(std::string name, const Bytes& raw, std::optional<JSONValue> decoded);

    JSONValue toJSON() const;
    static EntryXattr fromJSON(const JSONValue& value);
    bool operator==(const EntryXattr&) const = default;
};

// The members of one walked item, each named where an entry is made:
//     ManifestEntry({.entryId = id, .observation = "present", .source = {"file", "fs"}, .locator = path, ...})
// Members left out take the defaults below; every member has one, so that
// leaving it out is not taken for a forgotten member.
struct ManifestEntryFields {
    using ProviderIds = std::map<std::string, std::string>;

    std::int64_t ordinal = 0;
    std::string entryId{};
    std::string observation{};
    EntrySource source{};
    std::string locator{};
    std::optional<ProviderIds> providerIds{};
    std::optional<std::int64_t> size{};
    std::optional<std::string> sha256{};
    std::optional<std::string> mime{};
    Tier tier = Tier::T1;
    std::optional<EntryTimes> times{};
    std::vector<EntryXattr> xattrs{};  // ascending by the UTF-8 bytes of the names, stable
    std::optional<std::string> parentEntryId{};
    std::optional<JSONValue> record{};
    std::vector<EntryFlag> flags{};  // each flag once, in raw-text order

    bool operator==(const ManifestEntryFields&) const = default;
};

// One walked item. Producers build entries from named fields through the
// constructor, which puts the attributes and flags into their one order; the
// reader keeps what it reads as it stands.
struct ManifestEntry : ManifestEntryFields {
public:
    explicit ManifestEntry(ManifestEntryFields fields);

    // Present, with content, and no flag other than `derived`.
    bool isCollectable() const;
    bool hasFlag(EntryFlag flag) const;

    // All fifteen members; absent optionals are written as null.
    JSONValue toJSON() const;
    static ManifestEntry fromJSON(const JSONValue& value);

    bool operator==(const ManifestEntry&) const = default;

private:
    struct Raw {};
    ManifestEntry(Raw) {}
};

}  // namespace orvo
