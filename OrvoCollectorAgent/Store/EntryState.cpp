/*
 * Converts entry states and not-frozen reasons to and from their stored text, checks state moves
 * against a fixed table, and maps not-frozen reasons to the reasons a freeze request reports. The
 * FromText functions try every value in the all* arrays against text(). A new enumerator therefore
 * needs both an array slot and a text case to be readable back.
 */
#include "OrvoCollectorAgent/Store/EntryState.h"

namespace orvo {

std::string_view text(EntryState state) noexcept {
    switch (state) {
        case EntryState::hashed: return "hashed";
        case EntryState::declared: return "declared";
        case EntryState::uploaded: return "uploaded";
        case EntryState::verified: return "verified";
        case EntryState::notFrozen: return "not_frozen";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "hashed";
}

std::optional<EntryState> entryStateFromText(std::string_view value) noexcept {
    for (EntryState s : allEntryStates)
        if (text(s) == value) return s;
    return std::nullopt;
}

// For every state, from == to returns false: for example, hashed to hashed is not in its list.
bool canTransition(EntryState from, EntryState to) noexcept {
    using S = EntryState;
    switch (from) {
        case S::hashed: return to == S::declared || to == S::notFrozen;
        case S::declared: return to == S::uploaded || to == S::verified || to == S::notFrozen;
        // Uploaded may fall back to declared, the only backward move.
        case S::uploaded: return to == S::verified || to == S::declared || to == S::notFrozen;
        case S::verified:
        case S::notFrozen: return false;
    }
    return false;
}

std::string_view text(NotFrozenReason reason) noexcept {
    using R = NotFrozenReason;
    switch (reason) {
        case R::dataless: return "dataless";
        case R::refused: return "refused";
        case R::unstable: return "unstable";
        case R::oversize: return "oversize";
        case R::symlink: return "symlink";
        case R::transferFailed: return "transfer_failed";
        case R::outOfScope: return "out_of_scope";
        case R::notTransferable: return "not_transferable";
        case R::sourceChangedBeforeTransfer: return "source_changed_before_transfer";
    }
    // Reached only for a value outside the enumerators.
    return "not_transferable";
}

std::optional<NotFrozenReason> notFrozenReasonFromText(std::string_view value) noexcept {
    for (NotFrozenReason r : allNotFrozenReasons)
        if (text(r) == value) return r;
    return std::nullopt;
}

std::optional<WithheldEntry::Reason> withheldReason(NotFrozenReason reason) noexcept {
    switch (reason) {
        case NotFrozenReason::unstable: return WithheldEntry::Reason::unstable;
        case NotFrozenReason::transferFailed: return WithheldEntry::Reason::transfer_failed;
        case NotFrozenReason::sourceChangedBeforeTransfer: return WithheldEntry::Reason::source_changed_before_transfer;
        default: return std::nullopt;
    }
}

}  // namespace orvo
