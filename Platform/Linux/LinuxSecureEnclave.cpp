#include "Platform/Linux/LinuxSecureEnclave.h"

namespace orvo {

namespace {
[[noreturn]] void unavailable() {
    throw SignerError(SignerError::Code::unavailable, "no Secure Enclave on this platform");
}
}  // namespace

Bytes LinuxSecureEnclave::generateKey() { unavailable(); }
Bytes LinuxSecureEnclave::publicKeyDER(const Bytes&) const { unavailable(); }
Bytes LinuxSecureEnclave::sign(const Bytes&, const Bytes&) const { unavailable(); }

}  // namespace orvo
