#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// The local wipe after the firm revoked this machine: the transfer queue, the
// staged copies, the on-device index, the device credential and the device
// key, in that order. The custodian's query log is kept, and so are
// agent.json, the Drop folder and the state folder itself. Every step runs
// whatever happened to the ones before it.
namespace RevokeWipe {

// The steps, in the order they run.
enum class Step { transferQueue, staging, localIndex, credential, privateKey };

// "transfer_queue", "staging", "local_index", "credential", "private_key".
std::string_view rawValue(Step step) noexcept;
std::optional<Step> stepFromRaw(std::string_view raw) noexcept;
// All five, in order.
const std::vector<Step>& allSteps() noexcept;

struct Report {
    std::vector<Step> completed;  // in the order they ran
    std::vector<Step> failed;     // in the order they ran
    bool queryLogKept = false;    // the query log exists after the wipe
    // Whether the revocation record says what is left after the steps (false
    // when it could not be written, or there is no record to write it in).
    bool leftRecorded = true;

    friend bool operator==(const Report&, const Report&) = default;
};

// Wipes under the state folder and from the secret store. The caller closes
// its own queue store connection first. Never throws: a step that fails is
// listed in `failed` and the others still run. A missing file, folder or
// secret is nothing to remove, not a failure. Removal never follows a link
// out of the state folder: a link in place of a file or folder is removed as
// a link. Every step is written into the revocation record (when there is
// one) as left before any runs, and then only those that failed, with the
// place the secret store keeps to, for `finish`: a wipe cut short, or one
// whose last record could not be written, is finished by a later start. A
// record that cannot be written is logged ("revoke.left_unrecorded") and
// said in the report.
Report run(const std::string& stateFolder, SecretStore& secrets, const CollectorLog& log = CollectorLog()) noexcept;

// At a later start: the steps the revocation record says are left, run again
// (the secret store kept to the place the record names, else to either
// place: SecretStore::keepInEither; its items keyed by the mark the record
// names, else by the one first written into it: the queue's, while the queue
// is there, or a new one), and the record
// updated with what is left after them. Nothing when none are left, or when
// what would be removed is no longer the revoked device's (the queue or the
// stored credential names another device: this computer was enrolled again);
// enrolled again, only the keyring items still owed under the record's mark
// go, where the new queue's mark is another (SecretStore::deleteUnderMark),
// and the record keeps the other steps it owed.
// A record that cannot be updated is logged and said as by `run`; it still
// names every step that was left. Never throws.
Report finish(const std::string& stateFolder, SecretStore& secrets, const std::optional<std::string>& enrolledDevice,
              const CollectorLog& log = CollectorLog()) noexcept;

}  // namespace RevokeWipe
}  // namespace orvo
