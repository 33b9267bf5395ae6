#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo::RevokeWipe {

namespace {

constexpr const char* queueDatabaseName = "queue.sqlite";
constexpr const char* stagingName = "staging";
constexpr const char* indexDatabaseName = "index.sqlite";
constexpr const char* queryLogName = "query-log.jsonl";
constexpr const char* secretsFolderName = "secrets";
constexpr const char* signalsFolderName = "signals";

// The state folder, opened once for every removal. The folder itself is the
// user's to place, so a link to it is followed; nothing below it is.
struct StateFolder {
    FileDescriptor fd;
    bool missing = false;

    explicit StateFolder(const std::string& path) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        missing = !fd.isOpen() && errno == ENOENT;
    }

    // Removes the name with everything under it; no state folder is nothing
    // to remove.
    bool remove(const std::string& name) const noexcept {
        if (missing) return true;
        if (!fd.isOpen()) return false;
        return ConfinedFolder::removeTree(fd.get(), name);
    }
};

// The database and then its companions; the first failure ends the step.
bool removeDatabase(const StateFolder& state, const std::string& name) noexcept {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (!state.remove(name + suffix)) return false;
    return true;
}

bool deleteSecrets(SecretStore& secrets, std::initializer_list<const char*> names) noexcept {
    try {
        for (const char* name : names) secrets.delete_(name);
        return true;
    } catch (...) {
        return false;
    }
}

bool runStep(Step step, const StateFolder& state, SecretStore& secrets) noexcept {
    switch (step) {
        case Step::transferQueue: return removeDatabase(state, queueDatabaseName);
        case Step::staging: return state.remove(stagingName);
        case Step::localIndex: return removeDatabase(state, indexDatabaseName);
        case Step::credential: return deleteSecrets(secrets, {DeviceIdentityStore::credentialName});
        // An interrupted rotation's request and key first; the device key only
        // after they went. A request left behind would otherwise be replayed
        // after a new enrollment.
        case Step::privateKey:
            return deleteSecrets(secrets, {DeviceIdentityStore::rotationRequestName, DeviceIdentityStore::nextKeyName,
                                           DeviceIdentityStore::deviceKeyName});
    }
    return false;
}

// The folders the secrets and the signal sockets lived in go too once
// nothing is left in them (a running listener's socket keeps its folder).
void removeEmptyFolders(const StateFolder& state) noexcept {
    if (state.fd.isOpen())
        for (const char* folder : {secretsFolderName, signalsFolderName}) ::unlinkat(state.fd.get(), folder, AT_REMOVEDIR);
}

// What is left goes into the revocation record; whether the record now says
// it. One that cannot be written is logged: `status` then says less, and the
// record keeps what it said before (every step, written before the first ran),
// so a later start still finishes the wipe; the wipe is never undone.
bool recordLeft(const std::string& stateFolder, const std::vector<Step>& steps, SecretStore& secrets,
                const CollectorLog& log) noexcept {
    const auto count = CollectorLogValue::count(static_cast<std::int64_t>(steps.size()));
    try {
        std::vector<std::string> left;
        for (const Step step : steps) left.emplace_back(rawValue(step));
        std::optional<std::string> place;
        if (const auto kept = secrets.place()) place = text(*kept);
        RevocationRecord::recordLeft(stateFolder, left, place, secrets.itemsMark());
        // Without a record nothing was written: only nothing left needs none.
        if (left.empty()) return true;
        if (const auto record = RevocationRecord::load(stateFolder); record && record->left == left) return true;
        log.emit("revoke.left_unrecorded", {{"steps", count}, {"failure", CollectorLogValue::code("no_record")}});
        return false;
    } catch (...) {
        logCaught(log, "revoke.left_unrecorded", {{"steps", count}});
        return false;
    }
}

// Whether the stored credential (when it reads) is another device's than the revoked one.
bool credentialOfAnotherDevice(SecretStore& secrets, const std::string& revoked) noexcept {
    try {
        const std::optional<SecretBytes> stored = secrets.read(DeviceIdentityStore::credentialName);
        if (!stored || revoked.empty()) return false;
        const auto bytes = stored->reveal();
        return DeviceCredential::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                   .deviceId != revoked;
    } catch (...) {
        // Unreadable now: its step fails and stays left.
        return false;
    }
}

// The mark the state folder's queue keeps, while the queue is still there
// (a wipe cut short before it went); none without one. Never writes it.
std::optional<std::string> queueMark(const std::string& stateFolder) {
    const std::string path = stateFolder + "/" + queueDatabaseName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
        CollectorStore queue(path);
        std::optional<std::string> mark = queue.recordedFolderMark();
        queue.close();
        return mark;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The keyring's names each keyring step removes, in order.
std::vector<const char*> keyringNames(Step step) {
    if (step == Step::credential) return {DeviceIdentityStore::credentialName};
    if (step == Step::privateKey)
        return {DeviceIdentityStore::rotationRequestName, DeviceIdentityStore::nextKeyName,
                DeviceIdentityStore::deviceKeyName};
    return {};
}

// This computer enrolled again while a revoked enrollment's keyring items
// were still owed: those keyed by the revoked queue's mark, which the new
// queue does not have, are told apart from the new enrollment's and deleted
// by that mark alone (never a file of the state folder, which is the new
// enrollment's now). The record keeps every other step it owed.
Report finishUnderEarlierMark(const std::string& stateFolder, const RevocationRecord& record, SecretStore& secrets,
                              const CollectorLog& log) {
    Report report;
    const std::optional<std::string> queue = queueMark(stateFolder);
    if (!record.folderMark || !queue || *queue == *record.folderMark) return report;
    std::vector<std::string> left;
    for (const Step step : allSteps()) {
        if (std::find(record.left.begin(), record.left.end(), rawValue(step)) == record.left.end()) continue;
        const std::vector<const char*> names = keyringNames(step);
        if (names.empty()) {
            left.emplace_back(rawValue(step));
            continue;
        }
        bool done = true;
        try {
            for (const char* name : names) done = done && secrets.deleteUnderMark(*record.folderMark, name);
        } catch (...) {
            done = false;
        }
        (done ? report.completed : report.failed).push_back(step);
        if (!done) left.emplace_back(rawValue(step));
    }
    if (report.completed.empty()) return report;
    const auto count = CollectorLogValue::count(static_cast<std::int64_t>(left.size()));
    try {
        RevocationRecord::recordLeft(stateFolder, left, record.secretPlace, record.folderMark);
        const auto now = RevocationRecord::load(stateFolder);
        report.leftRecorded = left.empty() || (now && now->left == left);
    } catch (...) {
        logCaught(log, "revoke.left_unrecorded", {{"steps", count}});
        report.leftRecorded = false;
    }
    return report;
}

}  // namespace

std::string_view rawValue(Step step) noexcept {
    switch (step) {
        case Step::transferQueue: return "transfer_queue";
        case Step::staging: return "staging";
        case Step::localIndex: return "local_index";
        case Step::credential: return "credential";
        case Step::privateKey: return "private_key";
    }
    return "";
}

std::optional<Step> stepFromRaw(std::string_view raw) noexcept {
    for (Step s : allSteps())
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

const std::vector<Step>& allSteps() noexcept {
    static const std::vector<Step> steps = {Step::transferQueue, Step::staging, Step::localIndex, Step::credential,
                                            Step::privateKey};
    return steps;
}

Report run(const std::string& stateFolder, SecretStore& secrets, const CollectorLog& log) noexcept {
    Report report;
    try {
        // Before the first step: with no record yet there is nothing to
        // mark, and the steps' own outcome is recorded (or logged) after them.
        if (RevocationRecord::load(stateFolder)) recordLeft(stateFolder, allSteps(), secrets, log);
        const StateFolder state(stateFolder);
        for (const Step step : allSteps())
            (runStep(step, state, secrets) ? report.completed : report.failed).push_back(step);
        removeEmptyFolders(state);
        report.leftRecorded = recordLeft(stateFolder, report.failed, secrets, log);
        struct stat st {};
        report.queryLogKept = state.fd.isOpen() && ::fstatat(state.fd.get(), queryLogName, &st, 0) == 0;
    } catch (const std::bad_alloc&) {
        // Only allocation can fail here; the report then says what was done.
    }
    return report;
}

Report finish(const std::string& stateFolder, SecretStore& secrets, const std::optional<std::string>& enrolledDevice,
              const CollectorLog& log) noexcept {
    Report report;
    try {
        std::optional<RevocationRecord> record = RevocationRecord::load(stateFolder);
        if (!record || record->left.empty()) return report;
        if (!record->concerns(enrolledDevice)) return finishUnderEarlierMark(stateFolder, *record, secrets, log);
        // Kept to the place the identity was in; where none was recorded, a
        // keyring that does not answer fails the step rather than passing it.
        const std::optional<SecretPlace> place = record->secretPlace ? secretPlace(*record->secretPlace) : std::nullopt;
        if (place) secrets.keepIn(*place);
        else secrets.keepInEither();
        // The queue that kept the folder's mark is gone: the record names it.
        // A record without one (an earlier release's) gets one first, so that
        // items moved under it are found again by a later start: the mark
        // its queue, still there, was given since (the items may be keyed by
        // it already), else a new one. Another process finishing the same
        // wipe may have written one meanwhile, and then that one is used, so
        // both look for the same items.
        std::optional<std::string> mark = record->folderMark;
        if (!mark) {
            try {
                const std::string candidate = queueMark(stateFolder).value_or(PrivateFile::randomHex(16));
                record = RevocationRecord::markOwedItems(stateFolder, candidate);
                // Finished by another process meanwhile: nothing is owed now.
                if (!record || record->left.empty() || !record->concerns(enrolledDevice)) return report;
                mark = record->folderMark;
            } catch (...) {
                logCaught(log, "revoke.left_unrecorded", {{"failure", CollectorLogValue::code("folder_mark")}});
            }
        }
        // Without a mark the keyring's items cannot be found for certain:
        // their steps stay owed.
        if (mark) EnrollmentCommit::keyItemsToFolder(secrets, *mark, record->deviceID);
        if (credentialOfAnotherDevice(secrets, record->deviceID)) return report;
        const StateFolder state(stateFolder);
        for (const Step step : allSteps()) {
            const bool left = std::find(record->left.begin(), record->left.end(), rawValue(step)) != record->left.end();
            if (!left) continue;
            const bool keyring = step == Step::credential || step == Step::privateKey;
            (!(keyring && !mark) && runStep(step, state, secrets) ? report.completed : report.failed).push_back(step);
        }
        removeEmptyFolders(state);
        report.leftRecorded = recordLeft(stateFolder, report.failed, secrets, log);
        struct stat st {};
        report.queryLogKept = state.fd.isOpen() && ::fstatat(state.fd.get(), queryLogName, &st, 0) == 0;
    } catch (const std::bad_alloc&) {
    }
    return report;
}

}  // namespace orvo::RevokeWipe
