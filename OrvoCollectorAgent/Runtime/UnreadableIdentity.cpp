/*
 * Turns a failure to read the device identity into a sentence for the custodian and into a Cause.
 * reason names the failure from its exception type and status. message and goneMessage add a next
 * step, choosing keyring advice or a file path from the place the store keeps to. cause sorts the
 * same failures for callers. Every call made on the store while explaining is caught, so a second
 * failure falls back to a default instead of escaping.
 */
#include "OrvoCollectorAgent/Runtime/UnreadableIdentity.h"

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"

namespace orvo::UnreadableIdentity {

namespace {

constexpr const char* opening = "This computer's enrollment is stored but its credential could not be read (";
constexpr const char* unlockKeyring = "unlock your keyring (log in to your desktop), then try again";
constexpr const char* reachKeyring = "run this again in your desktop session, where the keyring answers";
constexpr const char* checkKeyring = "check the collector's items in your desktop's keyring";

// A null store, or one whose place() throws, counts as having no place.
std::optional<SecretPlace> placeOf(SecretStore* secrets) {
    try {
        return secrets ? secrets->place() : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The file that keeps (or would keep) the secret of this name, else the
// state folder's secrets folder.
std::string fileOf(SecretStore* secrets, const std::string& name, const std::string& stateFolder) {
    try {
        if (secrets)
            if (auto file = secrets->filePath(name)) return *file;
    } catch (...) {
    }
    // Used when there is no store, the store keeps no files, or filePath throws.
    return stateFolder + "/secrets";
}

// For example, reason "the keyring is locked" with unlockKeyring gives "…could not be read (the
// keyring is locked): unlock your keyring (log in to your desktop), then try again".
std::string sentence(const std::string& reason, const std::string& next) { return opening + reason + "): " + next; }

}  // namespace

// Rethrows the stored exception only to dispatch on its type. Any other type, or an unlisted case,
// ends in the generic text below.
std::string reason(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SecretStoreError& e) {
        switch (e.status()) {
            case SecretStoreError::interactionNotAllowed: return "the keyring is locked";
            case SecretStoreError::notAvailable: return "the keyring did not answer";
            case SecretStoreError::io: return "its file could not be read";
            // For example, status -50 reads "the secret store failed with status -50".
            default: return "the secret store failed with status " + std::to_string(e.status());
        }
    } catch (const DeviceIdentityError& e) {
        switch (e.errorCase()) {
            case DeviceIdentityError::Case::unreadableCredential: return "the stored credential is damaged";
            case DeviceIdentityError::Case::unreadableKey: return "the device key could not be read";
            case DeviceIdentityError::Case::keyMismatch:
                return "the device key is not the one the credential was issued for";
        }
    } catch (...) {
    }
    return "the secret store failed";
}

std::string message(const std::exception_ptr& error, SecretStore* secrets, const std::string& stateFolder) {
    // Computed up front; every branch below uses it except the keyring-silent one, which rebuilds
    // its own reason.
    const std::string why = reason(error);
    // The secret the failure is about, for the file to name.
    std::string name = DeviceIdentityStore::credentialName;
    try {
        std::rethrow_exception(error);
    } catch (const SecretStoreError& e) {
        if (e.status() == SecretStoreError::interactionNotAllowed) return sentence(why, unlockKeyring);
        // Kept in the keyring, any failed call is one it did not answer.
        if (e.status() == SecretStoreError::notAvailable || placeOf(secrets) == SecretPlace::keyring)
            return sentence(reason(std::make_exception_ptr(SecretStoreError(SecretStoreError::notAvailable))),
                            reachKeyring);
        // The store's own name for the failing secret replaces the credential, so the path shown
        // is that secret's file.
        if (!e.name().empty()) name = e.name();
    } catch (const DeviceIdentityError& e) {
        // Only an unreadable key points at the device key's file; a damaged credential or a key
        // mismatch point at the credential's.
        if (e.errorCase() == DeviceIdentityError::Case::unreadableKey) name = DeviceIdentityStore::deviceKeyName;
    } catch (...) {
    }
    // With the store kept to the keyring, the advice is to check the keyring's items, not a file.
    if (placeOf(secrets) == SecretPlace::keyring) return sentence(why, checkKeyring);
    return sentence(why, "check " + fileOf(secrets, name, stateFolder));
}

// Follows the same branching as message: locked gives keyringLocked, no answer or a keyring-pinned
// store gives keyringSilent, and everything else, DeviceIdentityError included, gives unreadable.
Cause cause(const std::exception_ptr& error, SecretStore* secrets) {
    try {
        std::rethrow_exception(error);
    } catch (const SecretStoreError& e) {
        if (e.status() == SecretStoreError::interactionNotAllowed) return Cause::keyringLocked;
        // Kept in the keyring, any failed call is one it did not answer.
        if (e.status() == SecretStoreError::notAvailable || placeOf(secrets) == SecretPlace::keyring)
            return Cause::keyringSilent;
    } catch (...) {
    }
    return Cause::unreadable;
}

std::string goneMessage(SecretStore* secrets, const std::string& stateFolder) {
    // Kept to the keyring, there is no file to name, only the keyring to restore.
    if (placeOf(secrets) == SecretPlace::keyring)
        return sentence("the keyring no longer holds it", "restore the keyring that kept it, then try again");
    // The secret that is missing: the device key where the credential is there.
    std::string name = DeviceIdentityStore::credentialName;
    try {
        // A readable credential means the device key is what is missing; a read that throws keeps
        // the credential's name.
        if (secrets && secrets->read(DeviceIdentityStore::credentialName)) name = DeviceIdentityStore::deviceKeyName;
    } catch (...) {
    }
    const std::string file = fileOf(secrets, name, stateFolder);
    // Only a store pinned to files is told to put the file back; an unrecorded place points at
    // both stores.
    if (placeOf(secrets) == SecretPlace::file) return sentence("its file is gone", "put back " + file);
    // Recorded before the place was: either store may have kept it.
    return sentence("neither the keyring nor its file holds it now", "check your keyring and " + file);
}

}  // namespace orvo::UnreadableIdentity
