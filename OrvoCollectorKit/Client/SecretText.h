#pragma once
#include <string>
#include <string_view>

namespace orvo {

// Text that must never reach a log, a terminal or a file in the clear (bearer
// credentials, enrollment tokens, enrollment links). It has no stream operator,
// no conversion to std::string and compares only by content; the one way to the
// characters is reveal(), which callers use at the single place the secret is sent.
// The buffer is wiped when the value goes away.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    const std::string& reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }

    friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.text_ == b.text_; }

private:
    void wipe() noexcept;
    std::string text_;
};

// Printing a secret is a compile error, whatever stream it is aimed at.
template <class Stream>
Stream& operator<<(Stream&, const SecretText&) = delete;

}  // namespace orvo
