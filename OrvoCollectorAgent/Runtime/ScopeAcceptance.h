#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"

namespace orvo {

// An acceptance that did not go through; the case says how far it got.
class ScopeAcceptanceError : public std::runtime_error {
public:
    enum class Case {
        notAcknowledged,  // the server did not take it: nothing was stored
        notRecorded,      // the server holds it, this computer did not store it
    };
    explicit ScopeAcceptanceError(Case c);
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// The custodian's acceptance of a scope, the same for the command-line
// collector and the application: the server takes the signed
// acknowledgement first, and only then is the accepted digest stored (with
// the scope's folders), so a digest in the queue always means an acceptance
// the server holds. A failed store leaves the next start asking again,
// unless the server no longer requires it.
namespace ScopeAcceptance {

// The block an answer offers: the pending one (a newer version waiting for
// acceptance) before the effective one.
const std::optional<ScopeBlock>& offered(const ScopeStateResponse& answer) noexcept;

// The block's digest when its document matches it; none without a document
// or when it does not match.
std::optional<std::string> verifiedDigest(const ScopeBlock& block) noexcept;

// Whether the custodian must be asked for this block (whose document matches
// `digest`): always when the server requires it, else when this device never
// accepted that digest. A store that cannot be read counts as never accepted.
bool mustAsk(const ScopeBlock& block, const std::string& digest, CollectorStore& store) noexcept;

// Stores the acceptance of the block, which the server has taken. Throws
// ScopeAcceptanceError (notRecorded).
void record(CollectorStore& store, const ScopeBlock& block);

// Sends the acknowledgement (`acknowledge` throws its failure), then records
// it. Throws ScopeAcceptanceError.
void accept(CollectorStore& store, const ScopeBlock& block, const std::function<void()>& acknowledge);

}  // namespace ScopeAcceptance

}  // namespace orvo
