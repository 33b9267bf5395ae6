/*
 * Wipes secret bytes before they are released, and compares secrets without stopping early on
 * their contents.
 */
#include "OrvoCollectorKit/Wire/SecretBytes.h"

#include <openssl/crypto.h>

namespace orvo {

void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    // Sizes compare openly; CRYPTO_memcmp then checks every byte.
    return a.bytes_.size() == b.bytes_.size() &&
           (a.bytes_.empty() || CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0);
}

}  // namespace orvo
