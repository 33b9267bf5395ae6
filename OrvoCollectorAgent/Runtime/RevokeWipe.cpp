#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "OrvoCollectorAgent/Store/ConfinedFolder.h"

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

Report run(const std::string& stateFolder, SecretStore& secrets) noexcept {
    Report report;
    try {
        const StateFolder state(stateFolder);
        auto note = [&](Step step, bool ok) { (ok ? report.completed : report.failed).push_back(step); };
        note(Step::transferQueue, removeDatabase(state, queueDatabaseName));
        note(Step::staging, state.remove(stagingName));
        note(Step::localIndex, removeDatabase(state, indexDatabaseName));
        note(Step::credential, deleteSecrets(secrets, {"device-credential"}));
        // An interrupted rotation's request and key first; the device key only after they went.
        // A request left behind would otherwise be replayed after a new enrollment.
        note(Step::privateKey,
             deleteSecrets(secrets, {DeviceIdentityStore::rotationRequestName, "device-key-next", "device-key"}));

        // The folders the secrets and the signal sockets lived in go too once
        // nothing is left in them (a running listener's socket keeps its folder).
        if (state.fd.isOpen())
            for (const char* folder : {secretsFolderName, signalsFolderName})
                ::unlinkat(state.fd.get(), folder, AT_REMOVEDIR);
        struct stat st {};
        report.queryLogKept = state.fd.isOpen() && ::fstatat(state.fd.get(), queryLogName, &st, 0) == 0;
    } catch (const std::bad_alloc&) {
        // Only allocation can fail here; the report then says what was done.
    }
    return report;
}

}  // namespace orvo::RevokeWipe
