#pragma once
#include <exception>
#include <string>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"

// A device identity that is stored but cannot be read now (a locked keyring,
// a credential file this account cannot read, a damaged item). It is not the
// absence of an identity: this computer stays enrolled, its queue keeps what
// waits, and nothing asks for a new enrollment link, which would retire it.
namespace orvo::UnreadableIdentity {

// Why loading the identity failed, in the custodian's words (never a secret).
std::string reason(const std::exception_ptr& error);

// The reason when an enrollment completed here finds no credential at all.
inline constexpr const char* missingReason = "neither the keyring nor its file holds it now";

// Where to look: the private file that keeps (or would keep) the credential,
// else the state folder's secrets folder.
std::string credentialFile(SecretStore& secrets, const std::string& stateFolder);

// "this computer's enrollment is stored but its credential could not be read
// (<reason>): unlock the keyring or check <file>".
std::string message(const std::string& reason, const std::string& file);

}  // namespace orvo::UnreadableIdentity
