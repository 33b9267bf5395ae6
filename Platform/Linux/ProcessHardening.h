#pragma once

namespace orvo {

// Keeps the process's memory out of core dumps and away from other processes
// of the same user (no ptrace attach, /proc files owned by root): a core would
// hold the device key and the credential. Called first thing by each program.
// Returns false when either setting could not be made.
bool disableCoreDumps() noexcept;

}  // namespace orvo
