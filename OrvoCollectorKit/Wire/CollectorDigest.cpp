/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece with
 * SHA256Hasher, and renders digests as lower-case hex. All paths share one algorithm object that
 * is fetched on first use. The manifest digests build on this: entries become "ordinal:id:sha"
 * lines in ordinal order and members become sorted "id:sha" lines, each joined by "|" and hashed
 * as text.
 */
#include "OrvoCollectorKit/Wire/CollectorDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace orvo {

namespace {

const EVP_MD* sha256Algorithm() {
    // Fetched once: an implicit fetch on every digest costs more than hashing a record.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The static is set only once, so if the first fetch fails, every later call throws here as
    // well.
    if (!md) throw std::runtime_error("SHA-256 is not available");
    return md;
}

SHA256Digest oneShot(const void* data, std::size_t size) {
    SHA256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data, size, out.data(), &len, sha256Algorithm(), nullptr) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

}  // namespace

struct SHA256Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

// state_ is built before the context, so if initialisation throws, the already-constructed member
// still frees the context during unwinding.
SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
}
SHA256Hasher::~SHA256Hasher() = default;
// A moved-from hasher holds a null state_, which update and finish report as a logic_error.
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::update(const void* data, std::size_t size) {
    if (!state_) throw std::logic_error("SHA256Hasher used after move");
    // A zero size skips the OpenSSL call, so an empty view with a null pointer is accepted.
    if (size && EVP_DigestUpdate(state_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

SHA256Digest SHA256Hasher::finish() {
    if (!state_) throw std::logic_error("SHA256Hasher used after move");
    SHA256Digest out{};
    unsigned int len = 0;
    // Re-initialising right after finishing lets the same hasher begin a new digest without being
    // rebuilt.
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 ||
        EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

namespace CollectorDigest {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, so byte 0xA5 gives "a5".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

SHA256Digest sha256(std::span<const std::uint8_t> bytes) { return oneShot(bytes.data(), bytes.size()); }
SHA256Digest sha256(std::string_view text) { return oneShot(text.data(), text.size()); }
std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }
std::string sha256Hex(const Bytes& bytes) { return hex(sha256(std::span<const std::uint8_t>(bytes))); }
std::string sha256Hex(std::string_view text) { return hex(sha256(text)); }

std::string jsonDigest(const JSONValue& value) { return sha256Hex(JCS::canonicalString(value)); }

std::string entriesText(const std::vector<EntryDigestLine>& entries) {
    // Sorting pointers avoids copying entries, and the stable sort keeps equal ordinals in input
    // order; {2,"b",none} and {1,"a","ff"} give "1:a:ff|2:b:".
    std::vector<const EntryDigestLine*> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const EntryDigestLine* a, const EntryDigestLine* b) { return a->ordinal < b->ordinal; });
    std::string out;
    for (std::size_t i = 0; i < order.size(); ++i)
        appendEntryLine(out, i == 0, order[i]->ordinal, order[i]->entryId, order[i]->sha256);
    return out;
}

void appendEntryLine(std::string& out, bool first, std::int64_t ordinal, std::string_view entryId,
                     const std::optional<std::string>& sha256) {
    if (!first) out.push_back('|');
    out += std::to_string(ordinal);
    out.push_back(':');
    out += entryId;
    out.push_back(':');
    // An absent digest leaves the line ending in ":".
    if (sha256) out += *sha256;
}

std::string entriesDigest(const std::vector<EntryDigestLine>& entries) { return sha256Hex(entriesText(entries)); }

std::string membersText(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<std::string> lines;
    lines.reserve(members.size());
    // Whole lines are sorted, so {("b","1"),("a","2")} gives "a:2|b:1".
    for (const auto& [id, sha] : members) lines.push_back(id + ":" + sha);
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('|');
        out += lines[i];
    }
    return out;
}

std::string membersDigest(const std::vector<std::pair<std::string, std::string>>& members) {
    return sha256Hex(membersText(members));
}

}  // namespace CollectorDigest
}  // namespace orvo
