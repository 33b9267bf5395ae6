#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/SigningPurpose.h"

namespace orvo {

// A text held in blocks: appending never moves what is already written, so a
// text of any length is held once, without the copies a growing string makes.
class TextBlocks {
public:
    static constexpr std::size_t blockBytes = std::size_t(1) << 20;

    void append(std::string_view text);
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The blocks in order; together they are the text.
    std::vector<std::string_view> pieces() const;
    std::string joined() const;
    // Frees every block.
    void clear() noexcept;

private:
    std::vector<std::string> blocks_;
    std::size_t size_ = 0;
};

// Writes the canonical text of a signed manifest, the bytes
// SignedObject::canonicalData gives for CollectorSignature::sign of the body,
// one entry at a time: neither a JSON tree of the part nor a copy of its
// entries is made, only the text.
class SignedManifestWriter {
public:
    // `header`: the body's members other than its entries (its `entries` and
    // `entriesSha256` are not read). Throws JCSError for a member the strict
    // reader would refuse.
    explicit SignedManifestWriter(const ManifestBody& header);

    // The next entry, carrying its position as its ordinal. Throws JCSError
    // for an entry the strict reader would refuse; the writer is then spent.
    void add(const ManifestEntry& entry);
    std::int64_t entries() const noexcept { return count_; }

    struct Signed {
        TextBlocks text;     // the canonical bytes of {"body", "digest", "envelope"}
        std::string digest;  // hex SHA-256 of the body's canonical bytes
    };
    // Ends the body and signs its digest (CollectorSignature::envelopeFor).
    // Throws the signer's SignerError. Once only.
    Signed finish(SigningPurpose purpose, const CollectorSigner& signer, std::optional<std::string> generatedAt);

private:
    void put(std::string_view text);  // part of the body: hashed as well
    void member(const std::string& name, std::string_view canonicalValue);

    TextBlocks text_;
    SHA256Hasher body_;
    SHA256Hasher entryLines_;
    std::vector<std::pair<std::string, std::string>> after_;  // members after "entries": name, canonical value
    std::string scratch_;
    std::int64_t count_ = 0;
    bool first_ = true;  // no body member written yet
};

// What a kept signed manifest's text says of itself, read without building
// its JSON tree: the text is checked as strictly as JCS::parse checks it,
// each entry read (ManifestEntry::fromJSON) one at a time.
struct SignedManifestOutline {
    std::string digest;
    std::optional<std::string> deviceID;  // the body's "device_id" when it is a text
    std::vector<std::string> entryIDs;    // in the order of the body's "entries"

    // Throws JCSError for a text the strict reader refuses, DecodingError for
    // one that is not a signed manifest (no object body, no text digest, no
    // object envelope, no entries list) or an entry that does not read.
    static SignedManifestOutline read(std::string_view text);
};

}  // namespace orvo
