#pragma once
#include <optional>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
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

// The enrollment record's limits, holding and server keys; none when
// absent, unreadable or not decodable.
std::optional<CollectorLimits> storedLimits(CollectorStore& store) noexcept;
std::optional<Holding> storedHolding(CollectorStore& store) noexcept;
std::optional<std::vector<ServerKey>> storedServerKeys(CollectorStore& store) noexcept;

}  // namespace orvo::collect
