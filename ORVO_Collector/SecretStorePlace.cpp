#include "ORVO_Collector/SecretStorePlace.h"

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

SecretStorePlace secretStorePlace(SecretStore& system, SecretStore& files, const CollectorLog& log) noexcept {
    const std::string name = DeviceIdentityStore::deviceKeyName;
    std::optional<SecretBytes> used;
    try {
        used = system.read(name);
    } catch (const SecretStoreError& error) {
        if (error.status() == SecretStoreError::interactionNotAllowed) return SecretStorePlace::locked;
        // Kept to the keyring, any failed call is one it did not answer.
        if (error.status() == SecretStoreError::notAvailable || system.place() == SecretPlace::keyring)
            return SecretStorePlace::noAnswer;
        return SecretStorePlace::unreadable;
    } catch (...) {
        logCaught(log, "secrets.unreadable");
        return SecretStorePlace::unreadable;
    }
    if (!used) return SecretStorePlace::none;
    // Kept to one place by what the enrollment recorded, that place is it.
    if (const auto kept = system.place()) return *kept == SecretPlace::file ? SecretStorePlace::file : SecretStorePlace::secretService;
    // The system store reads the Secret Service first and the file store only
    // for a name the Secret Service lacks: the key in use is the file's when
    // the file holds that very key.
    try {
        const std::optional<SecretBytes> file = files.read(name);
        if (file && *file == *used) return SecretStorePlace::file;
    } catch (...) {
        // The system store could not have read it from there either.
        logCaught(log, "secrets.file_unreadable");
    }
    return SecretStorePlace::secretService;
}

std::string_view text(SecretStorePlace place) noexcept {
    switch (place) {
        case SecretStorePlace::file: return "file";
        case SecretStorePlace::secretService: return "secretService";
        case SecretStorePlace::locked: return "locked";
        case SecretStorePlace::noAnswer: return "noAnswer";
        case SecretStorePlace::unreadable: return "unreadable";
        case SecretStorePlace::none: return "none";
    }
    return "none";
}

}  // namespace orvo
