#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

using SHA256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over data given in pieces (streaming hashing of files and uploads).
class SHA256Hasher {
public:
    SHA256Hasher();
    ~SHA256Hasher();
    SHA256Hasher(SHA256Hasher&&) noexcept;
    SHA256Hasher& operator=(SHA256Hasher&&) noexcept;
    SHA256Hasher(const SHA256Hasher&) = delete;
    SHA256Hasher& operator=(const SHA256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The digest of everything given; the hasher then starts over.
    SHA256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 digests as lower-case hexadecimal text.
namespace CollectorDigest {

inline constexpr std::string_view emptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hex(std::span<const std::uint8_t> bytes);

SHA256Digest sha256(std::span<const std::uint8_t> bytes);
SHA256Digest sha256(std::string_view text);
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(const Bytes& bytes);
std::string sha256Hex(std::string_view text);  // of the text's UTF-8 bytes
inline std::string sha256Hex(const std::string& text) { return sha256Hex(std::string_view(text)); }
inline std::string sha256Hex(const char* text) { return sha256Hex(std::string_view(text)); }

// Hex SHA-256 of the canonical bytes of the value.
std::string jsonDigest(const JSONValue& value);
// Hex SHA-256 of JCS::encodeCanonical of the record (fails as JCS::encodeValue).
template <JSONWritable Record>
    requires(!std::same_as<Record, JSONValue>)
std::string jsonDigest(const Record& record) {
    return jsonDigest(JCS::encodeValue(record));
}

// One line of a manifest's entries text.
struct EntryDigestLine {
    std::int64_t ordinal = 0;
    std::string entryId;
    std::optional<std::string> sha256;
};
// "ordinal:entry_id:sha256" lines sorted by ordinal (stable), joined by "|".
std::string entriesText(const std::vector<EntryDigestLine>& entries);
// Appends one line of that text to `out`, after a "|" unless it is the first.
void appendEntryLine(std::string& out, bool first, std::int64_t ordinal, std::string_view entryId,
                     const std::optional<std::string>& sha256);
std::string entriesDigest(const std::vector<EntryDigestLine>& entries);
// Any entry type with `ordinal`, `entryId` and `sha256` (optional text) members.
template <class Entry>
    requires requires(const Entry& e) {
        e.ordinal;
        e.entryId;
        e.sha256;
    }
std::string entriesDigest(const std::vector<Entry>& entries) {
    std::vector<EntryDigestLine> lines;
    lines.reserve(entries.size());
    for (const Entry& e : entries) lines.push_back({e.ordinal, e.entryId, e.sha256});
    return entriesDigest(lines);
}

// (entry id, sha256) pairs as "id:sha256" lines, sorted by their bytes, joined by "|".
std::string membersText(const std::vector<std::pair<std::string, std::string>>& members);
std::string membersDigest(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace CollectorDigest
}  // namespace orvo
