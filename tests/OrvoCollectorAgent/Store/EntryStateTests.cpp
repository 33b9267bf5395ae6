/*
 * Checks that entry states and not-frozen reasons turn into their stored names and back, that only
 * the listed state moves are allowed, and which not-frozen reasons a freeze reports as withheld.
 * Each table is read in the order of allEntryStates or allNotFrozenReasons, so its rows must keep
 * that order.
 */
#include "OrvoCollectorAgent/Store/EntryState.h"

#include <gtest/gtest.h>

#include <set>

namespace orvo {
namespace {

using S = EntryState;

TEST(EntryStateTest, RawNamesAreExactAndNothingElseParses) {
    const char* names[] = {"hashed", "declared", "uploaded", "verified", "not_frozen"};
    // names[i] is matched to allEntryStates[i], and the loop trusts names to be at least as long.
    for (std::size_t i = 0; i < allEntryStates.size(); ++i) {
        EXPECT_EQ(text(allEntryStates[i]), names[i]);
        EXPECT_EQ(entryStateFromText(names[i]), allEntryStates[i]);
    }
    // Parsing is exact: a change of case, a space, another spelling, empty text or an unknown word
    // gives nullopt.
    for (const char* bad : {"Hashed", " hashed", "hashed ", "notFrozen", "not-frozen", "", "pending"})
        EXPECT_EQ(entryStateFromText(bad), std::nullopt) << bad;
}

TEST(EntryStateTest, TransitionTableAllowsExactlyTheListedMoves) {
    const std::set<std::pair<S, S>> allowed = {
        {S::hashed, S::declared},     {S::hashed, S::notFrozen},   {S::declared, S::uploaded},
        {S::declared, S::verified},   {S::declared, S::notFrozen}, {S::uploaded, S::verified},
        {S::uploaded, S::declared},   {S::uploaded, S::notFrozen},
    };
    // Every pair is checked, including a state to itself, so a pair missing from allowed must be
    // refused (hashed -> uploaded, or anything from verified).
    for (S from : allEntryStates)
        for (S to : allEntryStates)
            EXPECT_EQ(canTransition(from, to), allowed.count({from, to}) == 1) << text(from) << " -> " << text(to);
}

TEST(NotFrozenReasonTest, RawNamesAndTheReasonsAFreezeReports) {
    struct Case {
        const char* name;
        std::optional<WithheldEntry::Reason> withheld;
    } cases[] = {
        {"dataless", std::nullopt},
        {"refused", std::nullopt},
        {"unstable", WithheldEntry::Reason::unstable},
        {"oversize", std::nullopt},
        {"symlink", std::nullopt},
        {"transfer_failed", WithheldEntry::Reason::transfer_failed},
        {"out_of_scope", std::nullopt},
        {"not_transferable", std::nullopt},
        {"source_changed_before_transfer", WithheldEntry::Reason::source_changed_before_transfer},
    };
    // ASSERT stops the test on a count mismatch, so the loop below never reads past cases.
    ASSERT_EQ(std::size(cases), allNotFrozenReasons.size());
    for (std::size_t i = 0; i < allNotFrozenReasons.size(); ++i) {
        EXPECT_EQ(text(allNotFrozenReasons[i]), cases[i].name);
        EXPECT_EQ(notFrozenReasonFromText(cases[i].name), allNotFrozenReasons[i]);
        // Only unstable, transfer_failed and source_changed_before_transfer map to a withheld
        // reason; the other six give nullopt.
        EXPECT_EQ(withheldReason(allNotFrozenReasons[i]), cases[i].withheld) << cases[i].name;
    }
    for (const char* bad : {"transferFailed", "Unstable", "unstable ", ""})
        EXPECT_EQ(notFrozenReasonFromText(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace orvo
