#include "OrvoCollectorKit/Wire/SecretText.h"

#include <openssl/crypto.h>

namespace orvo {

SecretText::SecretText(std::string text) : text_(text.data(), text.size()) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

// The whole buffer, not just the current text: a short text lives inside the
// object, and a move leaves its characters behind there.
void SecretText::wipe() noexcept {
    text_.resize(text_.capacity());  // within capacity: never allocates
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

}  // namespace orvo
