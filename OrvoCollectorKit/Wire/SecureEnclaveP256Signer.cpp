/*
 * Wraps a hardware-held P-256 key behind the SecureEnclave seam. generate asks the enclave for a
 * new key's stored form. The constructor keeps that form and fetches its public key once. sign
 * passes the stored form and the data back to the enclave.
 */
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"

namespace orvo {

bool SecureEnclaveP256Signer::isAvailable(const SecureEnclave& enclave) { return enclave.isAvailable(); }

SecureEnclaveP256Signer SecureEnclaveP256Signer::generate(std::shared_ptr<SecureEnclave> enclave) {
    if (!enclave || !enclave->isAvailable())
        throw SignerError(SignerError::Code::unavailable, "no Secure Enclave on this device");
    Bytes stored = enclave->generateKey();
    return SecureEnclaveP256Signer(std::move(enclave), std::move(stored));
}

SecureEnclaveP256Signer::SecureEnclaveP256Signer(std::shared_ptr<SecureEnclave> enclave, Bytes dataRepresentation)
    : enclave_(std::move(enclave)), data_(std::move(dataRepresentation)) {
    // The enclave is checked before publicKeyDER is called, so a null enclave throws unavailable
    // instead of being dereferenced.
    if (!enclave_) throw SignerError(SignerError::Code::unavailable, "no Secure Enclave on this device");
    publicKey_ = enclave_->publicKeyDER(data_);
}

Bytes SecureEnclaveP256Signer::sign(const Bytes& data) const {
    Bytes sig = enclave_->sign(data_, data);
    // Only a raw 64-byte r || s signature is accepted; any other length from the enclave throws
    // signingFailed.
    if (sig.size() != 64) throw SignerError(SignerError::Code::signingFailed, "Secure Enclave signature has the wrong size");
    return sig;
}

}  // namespace orvo
