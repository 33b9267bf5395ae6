#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvo {

// What names a message of an mbox file in its locator, taken from the message
// itself so that it stays while the message stays in its file, wherever the
// file's writer moves it (a message removed before it, a compaction, flags
// rewritten in place).
namespace MboxMessageKey {

// The key of a message, from its bytes (the separator line left out), fed a
// chunk at a time: the value of its first Message-ID header, unfolded and
// trimmed, written as a locator writes a name with "/" escaped too ("%2F"),
// so that no key holds a "/"; for a message without one, "no-message-id/"
// and the SHA-256 of what no client rewrites: its first From, Date and
// Subject headers (unfolded, trimmed) and the digest of its body (the bytes
// after the header block's empty line). A client adds and rewrites headers
// of its own in place (status, flags, labels, line counts): none of them is
// taken, however many there are and however long the block is.
class Builder {
public:
    Builder();
    void feed(std::string_view bytes);
    std::string key();

private:
    void endLine();
    void endField();

    bool inBody_ = false;
    std::string line_;   // the header line being read, capped
    std::string field_;  // the header field being read (its continuation lines too), capped
    std::optional<std::string> messageID_, from_, date_, subject_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> body_;
};

// The key of a whole message held in memory.
std::string of(std::string_view message);

// Tells twins apart: the first message of a file with a key keeps it, the
// later ones get "/2", "/3" in file order. A key never holds "/" but after
// "no-message-id", so a suffix never meets another message's key.
class Twins {
public:
    std::string locatorKey(const std::string& key);

private:
    std::unordered_map<std::string, std::uint32_t> seen_;
};

}  // namespace MboxMessageKey

}  // namespace orvo
