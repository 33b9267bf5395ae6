#pragma once
#include <cstdint>
#include <span>
#include <utility>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Secret material (private keys, credentials, tokens). It has no stream
// operator or text conversion, so it cannot be printed or logged by accident,
// and its bytes are wiped when it is destroyed or overwritten.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
    SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    // Deliberate access to the secret.
    std::span<const std::uint8_t> reveal() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

private:
    void wipe() noexcept;
    Bytes bytes_;
};

}  // namespace orvo
