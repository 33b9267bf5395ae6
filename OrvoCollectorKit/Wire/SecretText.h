#pragma once
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/WipingAllocator.h"

namespace orvo {

// Text that must never reach a log, a terminal or a file in the clear (bearer
// credentials, enrollment tokens, enrollment links). It has no stream operator,
// no conversion to std::string and compares only by content; the one way to the
// characters is reveal(), which callers use at the single place the secret is sent.
// Its storage is wiped when the value goes away, and so is every block its
// characters ever lived in.
class SecretText {
public:
    SecretText() = default;
    // Takes the text and wipes the given string's characters.
    explicit SecretText(std::string text);
    SecretText(const char* data, std::size_t size) : text_(data, size) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    std::string_view reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }

    friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.text_ == b.text_; }

private:
    void wipe() noexcept;
    WipingString text_;
};

// Printing a secret is a compile error, whatever stream it is aimed at.
template <class Stream>
Stream& operator<<(Stream&, const SecretText&) = delete;

}  // namespace orvo
