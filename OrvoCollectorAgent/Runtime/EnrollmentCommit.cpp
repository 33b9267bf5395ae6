#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"

#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

const char* stepText(EnrollmentCommitError::Step step) {
    switch (step) {
        case EnrollmentCommitError::Step::record: return "enrollment: the record was not stored";
        case EnrollmentCommitError::Step::identity: return "enrollment: the identity was not saved";
        case EnrollmentCommitError::Step::mark: return "enrollment: the queue did not record the saved identity";
    }
    return "enrollment: not kept";
}

}  // namespace

EnrollmentCommitError::EnrollmentCommitError(Step step) : std::runtime_error(stepText(step)), step_(step) {}

namespace EnrollmentCommit {

void commit(CollectorStore& store, const DeviceIdentityStore& identities, const EnrollResponse& response,
            const CollectorSigner& signer, std::chrono::system_clock::time_point now, const std::string& serverURL,
            const CollectorLog& log) {
    // An answer for another key is refused before anything is written.
    if (response.keyId != signer.keyID()) throw EnrollmentCommitError(EnrollmentCommitError::Step::identity);
    // The place goes with the record, before the credential: a process ended
    // between the credential and the mark still keeps to that store.
    const std::optional<SecretPlace> place = identities.secrets ? identities.secrets->place() : std::nullopt;
    try {
        // The identity's items are keyed by the folder's own mark, not its path.
        if (identities.secrets) identities.secrets->keyItemsBy(store.folderMark(PrivateFile::randomHex(16)));
        EnrollmentRecord::save(store, response, RFC3339::string(now), serverURL, place);
    } catch (const std::exception&) {
        logCaught(log, "enroll.commit_failed", {{"step", CollectorLogValue::code("record")}});
        std::throw_with_nested(EnrollmentCommitError(EnrollmentCommitError::Step::record));
    }
    try {
        identities.saveIdentity(response, signer, now);
    } catch (const std::exception&) {
        logCaught(log, "enroll.commit_failed", {{"step", CollectorLogValue::code("identity")}});
        std::throw_with_nested(EnrollmentCommitError(EnrollmentCommitError::Step::identity));
    }
    // The mark, with the place that keeps the credential, commits: without
    // it a later run could not tell a keyring that does not answer from one
    // that lost the credential. A mark not written takes the credential back,
    // so the next run reads this computer as not enrolled (the link is spent).
    try {
        store.recordIdentitySaved(response.deviceId,
                                  place ? std::optional<std::string>(text(*place)) : std::nullopt);
    } catch (const std::exception&) {
        logCaught(log, "enroll.commit_failed", {{"step", CollectorLogValue::code("identity_saved")}});
        try {
            identities.deleteCredential();
        } catch (const std::exception&) {
            logCaught(log, "enroll.undo_failed");
        }
        std::throw_with_nested(EnrollmentCommitError(EnrollmentCommitError::Step::mark));
    }
}

void keepToRecordedPlace(CollectorStore& store, SecretStore& secrets) {
    const std::optional<std::string> device = store.enrolledDevice();
    const bool enrolled = device || store.enrolledLimits();
    std::optional<SecretPlace> place;
    if (const auto recorded = store.identityPlace()) place = secretPlace(*recorded);
    if (place) secrets.keepIn(*place);
    // An enrollment that recorded no place (an earlier release's): either
    // store may keep it, and only both answering can say it is gone.
    else if (enrolled) secrets.keepInEither();
    // Last, as it may write: an earlier release's queue gets its mark now.
    if (device) keyItemsToFolder(secrets, store.folderMark(PrivateFile::randomHex(16)), *device);
    else if (const auto mark = store.recordedFolderMark()) secrets.keyItemsBy(*mark);
    else secrets.keyItemsByPath();
}

void keyItemsToFolder(SecretStore& secrets, const std::string& mark, const std::string& deviceID) {
    secrets.keyItemsBy(mark);
    if (deviceID.empty()) return;
    secrets.takeOverOlderItems(DeviceIdentityStore::credentialName, [deviceID](const SecretBytes& stored) {
        try {
            const auto bytes = stored.reveal();
            return DeviceCredential::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                       .deviceId == deviceID;
        } catch (const std::exception&) {
            return false;  // not a credential: proves nothing
        }
    });
}

void recordPlace(CollectorStore& store, SecretStore& secrets, const std::string& deviceID, const CollectorLog& log) {
    try {
        if (store.identitySavedForEnrolledDevice() && store.identityPlace()) return;
        const std::optional<SecretPlace> place = secrets.placeHolding(DeviceIdentityStore::credentialName);
        if (!place) return;
        store.recordIdentitySaved(deviceID, text(*place));
        secrets.keepIn(*place);
    } catch (const std::exception&) {
        logCaught(log, "identity.place_not_recorded");
    }
}

EnrollmentState state(const std::optional<DeviceIdentity>& identity, CollectorStore* store) {
    if (!identity) return EnrollmentState::notEnrolled;
    if (!store || !store->enrollmentComplete(identity->credential.deviceId)) return EnrollmentState::needsNewLink;
    return EnrollmentState::enrolled;
}

bool credentialLost(const std::optional<DeviceIdentity>& identity, CollectorStore* store) {
    return !identity && store && store->identitySavedForEnrolledDevice();
}

}  // namespace EnrollmentCommit

}  // namespace orvo
