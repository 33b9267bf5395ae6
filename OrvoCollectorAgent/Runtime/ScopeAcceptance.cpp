/*
 * Decides on the scope the server offers and records its acceptance. The pending scope is taken
 * before the effective one, and its digest is trusted only when recomputed from its document.
 * Acceptance runs in a set order: the server is acknowledged first, and the acceptance is recorded
 * locally only after that. Each failure is thrown as a `ScopeAcceptanceError` with the cause
 * nested inside it.
 */
#include "OrvoCollectorAgent/Runtime/ScopeAcceptance.h"

#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

ScopeAcceptanceError::ScopeAcceptanceError(Case c)
    : std::runtime_error(c == Case::notAcknowledged ? "scope acceptance: not acknowledged by the server"
                                                    : "scope acceptance: not recorded on this computer"),
      case_(c) {}

namespace ScopeAcceptance {

const std::optional<ScopeBlock>& offered(const ScopeStateResponse& answer) noexcept {
    // This returns a reference into `answer`, so `answer` must outlive its use.
    return answer.pending ? answer.pending : answer.effective;
}

std::optional<std::string> verifiedDigest(const ScopeBlock& block) noexcept {
    if (!block.document) return std::nullopt;
    try {
        std::string digest = CollectorDigest::jsonDigest(block.document->value);
        if (digest != block.digest) return std::nullopt;
        return digest;
    } catch (const std::exception&) {
        // A document that cannot be digested matches nothing.
        return std::nullopt;
    }
}

bool mustAsk(const ScopeBlock& block, const std::string& digest, CollectorStore& store) noexcept {
    // A required acknowledgement forces the question even when the stored digest matches.
    if (block.requiresAck.value_or(false)) return true;
    try {
        return store.acceptedScopeDigest() != digest;
    } catch (const std::exception&) {
        // Asking again is the safe side: nothing is walked unaccepted.
        return true;
    }
}

void record(CollectorStore& store, const ScopeBlock& block) {
    try {
        // A block without a document is recorded with an empty list of sources.
        store.recordScopeAcceptance(block.digest, block.document ? block.document->sources() : std::vector<std::string>{});
    } catch (const std::exception&) {
        std::throw_with_nested(ScopeAcceptanceError(ScopeAcceptanceError::Case::notRecorded));
    }
}

void accept(CollectorStore& store, const ScopeBlock& block, const std::function<void()>& acknowledge) {
    try {
        // When the acknowledgement throws, `record` never runs, so nothing is stored locally.
        acknowledge();
    } catch (const std::exception&) {
        std::throw_with_nested(ScopeAcceptanceError(ScopeAcceptanceError::Case::notAcknowledged));
    }
    record(store, block);
}

}  // namespace ScopeAcceptance

}  // namespace orvo
