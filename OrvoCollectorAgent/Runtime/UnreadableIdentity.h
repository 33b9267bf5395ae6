#pragma once
#include <exception>
#include <string>

#include "OrvoCollectorAgent/Runtime/SecretStore.h"

// A device identity that is stored but cannot be read now (a locked keyring,
// one that does not answer, a credential file this account cannot read, a
// damaged item). It is not the absence of an identity: this computer stays
// enrolled, its queue keeps what waits, and nothing asks for a new enrollment
// link, which would retire it.
namespace orvo::UnreadableIdentity {

// Why loading the identity failed, in the custodian's words (never a secret).
std::string reason(const std::exception_ptr& error);

// Why loading the identity from `secrets` failed, for a program that decides
// whether to wait: a keyring that is locked or did not answer may answer
// later; anything else (a damaged item, a file this account cannot read)
// needs the custodian.
enum class Cause { keyringLocked, keyringSilent, unreadable };
Cause cause(const std::exception_ptr& error, SecretStore* secrets);

// What the custodian reads when loading the identity from `secrets` failed
// with `error`: "This computer's enrollment is stored but its credential
// could not be read (<reason>): <what to do>", where what to do fits the
// store that keeps it (unlock a locked keyring; the file that failed, by its
// path, for the file store). `secrets` may be none (then the state folder's
// secrets folder is named).
std::string message(const std::exception_ptr& error, SecretStore* secrets, const std::string& stateFolder);

// The same when an enrollment completed here finds its store answering
// without the credential (a keyring that no longer holds it, a file gone);
// the file named is that of the secret that is missing (the device key's
// where the credential is still there).
std::string goneMessage(SecretStore* secrets, const std::string& stateFolder);

}  // namespace orvo::UnreadableIdentity
