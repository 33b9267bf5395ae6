/*
 * Proves that a secret store can keep a secret, and converts a SecretPlace to and from the text
 * the queue records. proveSecretStore first pins the store to the keyring and runs one write,
 * read-back and delete probe. If that probe throws SecretStoreError, it asks the store to switch
 * to its file fallback and probes once more. When both fail, the caller sees the keyring's error.
 */
#include "OrvoCollectorAgent/Runtime/SecretStore.h"

namespace orvo {

SecretStoreError::SecretStoreError(std::int32_t status)
    : std::runtime_error("secret store status " + std::to_string(status)), status_(status) {}

SecretStoreError::SecretStoreError(std::int32_t status, std::string name)
    : std::runtime_error("secret store status " + std::to_string(status)), status_(status), name_(std::move(name)) {}

namespace {

constexpr const char* probeName = "store-check";

// Write, read back, delete: a store that answers the write but loses or
// alters the bytes fails too.
void proveOnce(SecretStore& store) {
    const std::string text = "probe";
    const SecretBytes probe(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    store.write(probeName, probe);
    const std::optional<SecretBytes> back = store.read(probeName);
    store.delete_(probeName);
    if (!back || !(*back == probe)) throw SecretStoreError(SecretStoreError::io);
}

}  // namespace

// Every place other than keyring reads as "file"; secretPlace turns each text back into its place.
const char* text(SecretPlace place) noexcept { return place == SecretPlace::keyring ? "keyring" : "file"; }

std::optional<SecretPlace> secretPlace(std::string_view text) noexcept {
    if (text == "keyring") return SecretPlace::keyring;
    if (text == "file") return SecretPlace::file;
    return std::nullopt;
}

SecretStoreProof proveSecretStore(SecretStore& store, std::int32_t* keyringStatus) {
    // Pinned first, so the first probe touches the keyring alone and never a file store.
    store.keepIn(SecretPlace::keyring);
    try {
        proveOnce(store);
        return SecretStoreProof::kept;
    } catch (const SecretStoreError& first) {
        // Without a fallback, the keyring's own error propagates with its type and status intact.
        if (!store.useFallback()) throw;
        try {
            proveOnce(store);
        } catch (const SecretStoreError&) {
            // The fallback's failure is dropped, so the caller gets the keyring's status.
            throw first;
        }
        // Set only when the fallback proved itself, so a caller can say why the keyring was left.
        if (keyringStatus) *keyringStatus = first.status();
        return SecretStoreProof::fellBack;
    }
}

}  // namespace orvo
