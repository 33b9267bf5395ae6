#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/DeviceCredential.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"

namespace orvo {

class CollectorClient;

class DeviceIdentityError : public std::runtime_error {
public:
    enum class Case { unreadableKey, unreadableCredential, keyMismatch };
    explicit DeviceIdentityError(Case c);
    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const DeviceIdentityError& a, const DeviceIdentityError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The device signing key with the credential issued for it.
struct DeviceIdentity {
    std::shared_ptr<const CollectorSigner> signer;
    DeviceCredential credential;
};

// Keeps the device identity in a secret store: the key under "device-key", a
// key that a rotation made and the server has not yet confirmed under
// "device-key-next", and the credential under "device-credential". Every
// operation also throws what the secret store throws (SecretStoreError).
//
// A rotation survives a crash at any step and a lost answer: the signed
// request and its idempotency key are kept (under "device-key-rotation")
// until the server has answered definitely, so a later rotation sends the very
// same request again instead of abandoning a key the server may already hold.
// The next key is deleted only on a definite refusal.
class DeviceIdentityStore {
public:
    static constexpr const char* deviceKeyName = "device-key";
    static constexpr const char* nextKeyName = "device-key-next";
    static constexpr const char* credentialName = "device-credential";
    static constexpr const char* rotationRequestName = "device-key-rotation";
    // The word a revocation wipe leaves where copies of one state folder share
    // their items: the revoked device and when it was learned ("<id>\n<time>").
    static constexpr const char* revokedName = "device-revoked";

    // The revocation another copy of the state folder learned and wiped for.
    struct RevokedWord {
        std::string deviceID;
        std::string revokedAt;

        friend bool operator==(const RevokedWord&, const RevokedWord&) = default;
        std::string encoded() const { return deviceID + "\n" + revokedAt; }
        // None for anything but "<id>\n<time>" with a non-empty id, no
        // further line and at most 512 bytes: such a word proves nothing.
        static std::optional<RevokedWord> parse(std::string_view text) noexcept;
    };

    // Sends the signed rotation request text with the idempotency key; returns
    // the server's answer or throws its failure.
    using RotationSender = std::function<RotateResponse(const std::string& body, const std::string& idempotencyKey)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::shared_ptr<SecretStore> secrets;
    // New keys go into the hardware key store when there is one.
    bool preferHardware = true;
    // The hardware key store; none where the machine has none.
    std::shared_ptr<SecureEnclave> enclave;

    // A new P-256 key: in the hardware store when preferred and available,
    // else (also when the hardware fails to make one) in software. Stores nothing.
    std::shared_ptr<const CollectorSigner> makeKey() const;
    std::shared_ptr<const CollectorSigner> loadKey(const std::string& name) const;
    void storeKey(const CollectorSigner& signer, const std::string& name) const;
    std::shared_ptr<const CollectorSigner> loadDeviceKey() const { return loadKey(deviceKeyName); }
    std::shared_ptr<const CollectorSigner> loadOrMakeDeviceKey() const;

    std::optional<DeviceCredential> loadCredential() const;
    void saveCredential(const DeviceCredential& credential) const;
    // Saves the key and the enrolled credential (issued now); throws keyMismatch,
    // writing nothing, when the answer names another key.
    void saveIdentity(const EnrollResponse& response, const CollectorSigner& signer,
                      std::chrono::system_clock::time_point now) const;
    // Finishes an interrupted rotation first; none when key or credential is missing.
    std::optional<DeviceIdentity> loadIdentity() const;
    void finishPendingRotation() const;

    // Rotates the device key with the server. The client gets the new
    // credential on success.
    DeviceCredential rotateKey(CollectorClient& client, const Clock& now) const;
    DeviceCredential rotateKey(const RotationSender& send, const Clock& now) const;

    // Leaves the word of the device's revocation beside its items (before
    // the wipe removes them). Throws what the secret store throws.
    void recordRevoked(const RevokedWord& word) const;
    // The word left, when one is and it reads; none otherwise. Throws what
    // the secret store throws.
    std::optional<RevokedWord> revokedWord() const;
    void deleteRevokedWord() const;

    void deleteCredential() const;
    // The kept rotation request, then "device-key-next", then "device-key";
    // a failed delete stops before the next.
    void deleteKeys() const;

    // Whether a failure of the rotation request is a definite refusal (an
    // answer of the server other than 408, 409 and 429 in the 4xx range).
    static bool isDefiniteRefusal(const std::exception_ptr& error);
};

}  // namespace orvo
