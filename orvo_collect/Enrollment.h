#pragma once
#include <optional>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"
#include "OrvoCollectorKit/Wire/ServerKey.h"

namespace orvo::collect {

class CollectorProgram;

// Enrolls this device from the terminal when no identity is saved: makes the
// device key, sends the signed enrollment with the link from --enroll (or
// one line of standard input for "-"), saves key and credential, opens the
// queue and stores the server's limits, holding and keys there. Leaves the
// run's client, identity and store set. Failures end the program with their
// messages (exit 2 for a missing or malformed link, else 1). The link is never
// logged or printed.
void enrollDevice(CollectorProgram& program);

// The enrollment record in the queue's meta table ("limits", "holding",
// "server_keys"); none when absent, unreadable or not decodable.
std::optional<CollectorLimits> storedLimits(CollectorStore& store) noexcept;
std::optional<Holding> storedHolding(CollectorStore& store) noexcept;
std::optional<std::vector<ServerKey>> storedServerKeys(CollectorStore& store) noexcept;

// The meta value naming the device whose enrollment record the queue holds.
inline constexpr const char* enrolledDeviceKey = "enrolled_device";

// Stores a new device's enrollment record in one transaction: "limits",
// "holding", "server_keys" (removed when the answer carries none) and the
// device id under enrolledDeviceKey. A new device starts its own manifest
// chain and needs its own scope acceptance, so the chain head, the accepted
// scope digest, the old device's server-given flags, unsent acknowledgements
// and pending actions are dropped, and the walks of an earlier device are
// retired: kept for status, never resumed, sent or frozen under the new one
// (their unsent entries are withheld as transfer_failed). Throws what the
// store throws; then nothing of it stays.
void storeEnrollmentRecord(CollectorStore& store, const EnrollResponse& response, const std::string& at);

// Whether the queue holds a complete enrollment record for this device:
// limits and holding decode, and the record names this device (a queue from
// before the device was named counts as this device's).
bool enrollmentRecordComplete(CollectorStore& store, const std::string& deviceID) noexcept;

}  // namespace orvo::collect
