#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// The firm's revocation of this computer, remembered after the revoke wipe
// has removed the queue that held the flag: which device was revoked and
// when the collector learned it. Kept as "revocation.json" in the state
// folder (private, replaced atomically), which the wipe leaves in place.
// Every change is made under an exclusive lock of the state folder, so that
// two processes finishing one wipe never write over what the other read.
struct RevocationRecord {
    std::string deviceID;   // empty when the revoked device was not known
    std::string revokedAt;  // RFC 3339, UTC, whole seconds
    // The steps of the wipe still to do (RevokeWipe's raw values), and the
    // place of the secret store that kept the identity ("keyring", "file"),
    // when the wipe could not remove everything.
    std::vector<std::string> left = {};
    std::optional<std::string> secretPlace = std::nullopt;
    // The state folder's mark that keys the keyring items the wipe still
    // owes (the queue that kept it is gone); items an earlier release kept
    // under an older key are found by the credential of `deviceID`.
    std::optional<std::string> folderMark = std::nullopt;

    static constexpr const char* fileName = "revocation.json";

    // Writes the record unless one for the same device is there already (the
    // first date the revocation was learned is kept). Throws FileSystemError.
    void save(const std::string& stateFolder) const;
    // Says what of the wipe is still to do in the record that is there (the
    // first date stays); nothing without one. A mark the record names is kept
    // where none is given: forgetting it would lose the items keyed by it.
    // Throws FileSystemError.
    static void recordLeft(const std::string& stateFolder, const std::vector<std::string>& left,
                           const std::optional<std::string>& secretPlace,
                           const std::optional<std::string>& folderMark = std::nullopt);
    // The record as it is now, naming the mark of the items its wipe still
    // owes: the one it names already, else `candidate`, written only where
    // none is written yet. So every process finishing the same wipe of an
    // earlier release's record (which names none) keys its items by the
    // first writer's mark. Nothing is written when nothing is left; none
    // without a record. Throws FileSystemError.
    static std::optional<RevocationRecord> markOwedItems(const std::string& stateFolder, const std::string& candidate);
    // The record, or none when there is none, it does not read, or the file is
    // not private (owned by this user, writable by nobody else). A step left
    // that is not text is left out.
    static std::optional<RevocationRecord> load(const std::string& stateFolder) noexcept;

    // Whether it tells about this computer as it is now: no device enrolled,
    // or the revoked one still; a computer enrolled again is not called revoked.
    bool concerns(const std::optional<std::string>& enrolledDeviceID) const {
        return !enrolledDeviceID || *enrolledDeviceID == deviceID;
    }

    friend bool operator==(const RevocationRecord&, const RevocationRecord&) = default;

private:
    void write(int folderFD) const;
};

}  // namespace orvo
