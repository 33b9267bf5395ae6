#pragma once
#include <optional>
#include <string>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"

// What an enrollment's answer leaves in the queue database, the same for the
// command-line collector and the application.
namespace orvo::EnrollmentRecord {

// The meta value naming the collector server the device enrolled with (its
// base URL), so that what runs later can say where it sends.
inline constexpr const char* serverKey = CollectorStore::enrolledServerKey;

// Stores a new device's enrollment record in one transaction: its limits,
// holding and server keys (removed when the answer carries none), its device
// id and the server's base URL (CollectorStore::recordEnrollment). A new
// device starts its own manifest chain and needs its own scope acceptance, so
// the chain head, the accepted scope, the old device's server-given flags,
// unsent acknowledgements and pending actions are dropped, and the walks of
// an earlier device are retired: kept for status, never resumed, sent or
// frozen under the new one (their unsent entries are withheld as
// transfer_failed). `place` is the secret store the identity is about to be
// saved in, recorded with it so that no later start can take a store that is
// locked or silent for one without the credential. Throws what the store
// throws; then nothing of it stays.
void save(CollectorStore& store, const EnrollResponse& response, const std::string& at, const std::string& serverURL,
          std::optional<SecretPlace> place = std::nullopt);

}  // namespace orvo::EnrollmentRecord
