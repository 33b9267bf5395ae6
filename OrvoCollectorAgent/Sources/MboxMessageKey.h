#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvo {

// What names a message of an mbox file in its locator, taken from the message
// itself so that it stays while the message stays in its file, wherever the
// file's writer moves it (a message removed before it, a compaction, flags
// rewritten in place).
namespace MboxMessageKey {

// The key of a message from its first bytes (the separator line left out):
// the value of its first Message-ID header, unfolded and trimmed, written as
// a locator writes a name with "/" escaped too ("%2F"), so that no key holds
// a "/"; for a message without one, "no-message-id/" and the SHA-256 of its
// header block without the headers mail clients rewrite in place (status
// and flags, Content-Length). The header block, not the whole message: a
// message whose body a client rewrote (an attachment detached) is the same
// message, changed.
std::string of(std::string_view head);

// Whether a header of that name is one mail clients rewrite in place.
bool rewrittenInPlace(std::string_view name);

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
