/*
 * Builds the queue store's own exceptions. Each named constructor fills only the fields its case
 * uses and leaves the rest empty or zero. The private constructor renders the message from those
 * same fields. Since equality compares every field, two errors of one case still differ when their
 * state names or version differ.
 */
#include "OrvoCollectorAgent/Store/CollectorStoreError.h"

#include <utility>

namespace orvo {

namespace {
// The return after the switch covers a Case value outside the three named ones, such as one cast
// from an integer.
std::string describe(CollectorStoreError::Case c, const std::string& from, const std::string& to,
                     std::int64_t version) {
    switch (c) {
        case CollectorStoreError::Case::invalidTransition:
            return "invalid entry state change from " + from + " to " + to;
        case CollectorStoreError::Case::schemaTooNew:
            return "queue database schema version " + std::to_string(version) + " is newer than this program";
        case CollectorStoreError::Case::unknownEntry:
            return "unknown entry";
    }
    return "queue store error";
}
}  // namespace

// The base class is initialised first, so describe reads from and to before the member
// initialisers move them out.
CollectorStoreError::CollectorStoreError(Case c, std::string from, std::string to, std::int64_t version)
    : std::runtime_error(describe(c, from, to, version)),
      case_(c),
      from_(std::move(from)),
      to_(std::move(to)),
      version_(version) {}

CollectorStoreError CollectorStoreError::invalidTransition(std::string from, std::string to) {
    return CollectorStoreError(Case::invalidTransition, std::move(from), std::move(to), 0);
}

CollectorStoreError CollectorStoreError::schemaTooNew(std::int64_t version) {
    return CollectorStoreError(Case::schemaTooNew, {}, {}, version);
}

CollectorStoreError CollectorStoreError::unknownEntry() { return CollectorStoreError(Case::unknownEntry, {}, {}, 0); }

}  // namespace orvo
