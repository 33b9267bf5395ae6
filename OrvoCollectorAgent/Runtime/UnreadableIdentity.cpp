#include "OrvoCollectorAgent/Runtime/UnreadableIdentity.h"

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"

namespace orvo::UnreadableIdentity {

std::string reason(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SecretStoreError& e) {
        switch (e.status()) {
            case SecretStoreError::interactionNotAllowed: return "the keyring is locked";
            case SecretStoreError::notAvailable: return "the keyring did not answer";
            case SecretStoreError::io: return "its file could not be read";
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

std::string credentialFile(SecretStore& secrets, const std::string& stateFolder) {
    try {
        if (auto file = secrets.filePath(DeviceIdentityStore::credentialName)) return *file;
    } catch (...) {
    }
    return stateFolder + "/secrets";
}

std::string message(const std::string& reason, const std::string& file) {
    return "this computer's enrollment is stored but its credential could not be read (" + reason +
           "): unlock the keyring or check " + file;
}

}  // namespace orvo::UnreadableIdentity
