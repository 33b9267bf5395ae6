#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "OrvoCollectorKit/Wire/FreezeBodies.h"

namespace orvo {

// Transfer state of one walked entry in the queue database.
enum class EntryState { hashed, declared, uploaded, verified, notFrozen };

inline constexpr std::array<EntryState, 5> allEntryStates{EntryState::hashed, EntryState::declared,
                                                          EntryState::uploaded, EntryState::verified,
                                                          EntryState::notFrozen};

// "hashed", "declared", "uploaded", "verified", "not_frozen".
std::string_view text(EntryState state) noexcept;
// Exactly the raw names (case-sensitive, untrimmed); none for anything else.
std::optional<EntryState> entryStateFromText(std::string_view value) noexcept;

// Whether the transition table allows the move. Staying put is not a move.
//   hashed   -> declared, notFrozen
//   declared -> uploaded, verified, notFrozen
//   uploaded -> verified, declared, notFrozen
//   verified, notFrozen: final
bool canTransition(EntryState from, EntryState to) noexcept;

// Why an entry was withheld from the freeze.
enum class NotFrozenReason {
    dataless,
    refused,
    unstable,
    oversize,
    symlink,
    transferFailed,
    outOfScope,
    notTransferable,
    sourceChangedBeforeTransfer,
};

inline constexpr std::array<NotFrozenReason, 9> allNotFrozenReasons{
    NotFrozenReason::dataless,       NotFrozenReason::refused,         NotFrozenReason::unstable,
    NotFrozenReason::oversize,       NotFrozenReason::symlink,         NotFrozenReason::transferFailed,
    NotFrozenReason::outOfScope,     NotFrozenReason::notTransferable, NotFrozenReason::sourceChangedBeforeTransfer,
};

// "dataless" ... "transfer_failed", "out_of_scope", "not_transferable",
// "source_changed_before_transfer".
std::string_view text(NotFrozenReason reason) noexcept;
std::optional<NotFrozenReason> notFrozenReasonFromText(std::string_view value) noexcept;

// The reason a freeze request reports for this one: unstable, transfer_failed
// and source_changed_before_transfer; none for every other reason.
std::optional<WithheldEntry::Reason> withheldReason(NotFrozenReason reason) noexcept;

}  // namespace orvo
