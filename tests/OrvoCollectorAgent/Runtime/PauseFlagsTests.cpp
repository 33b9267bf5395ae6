// The derived values of the pause flags: the state word of signed records,
// the custodian's status line, and the two summaries.
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// One row of the table: a set of flags and the four values derived from it.
struct DerivedCase {
    const char* name;
    PauseFlags flags;
    const char* stateName;
    const char* statusText;
    bool heldByCustodian;
    bool isCollecting;
};

// Arguments go custodian, firm, revoked, portal, the column order of the table below; the reason
// and the portal identifier stay unset.
PauseFlags make(bool custodian, bool firm, bool revoked, bool portal) {
    PauseFlags f;
    f.custodianPaused = custodian;
    f.firmPaused = firm;
    f.revoked = revoked;
    f.portalPaused = portal;
    return f;
}

TEST(PauseFlags, DerivedValuesFollowTheirOrderOfPrecedence) {
    // Read together, the rows give the precedence. For the state word it is revoked, then
    // custodian, then firm, and a portal pause never shows. In the status line revoked comes
    // first, then the portal pause, joined with a custodian pause when both hold, all ahead of the
    // firm. heldByCustodian is true whenever the custodian or portal flag is set, and collecting
    // needs every flag clear.
    const DerivedCase cases[] = {
        {"nothing", make(false, false, false, false), "active", "Collecting", false, true},
        {"custodian", make(true, false, false, false), "paused_by_custodian", "Paused on this computer", true, false},
        {"custodian and portal", make(true, false, false, true), "paused_by_custodian",
         "Paused on this computer and from your portal", true, false},
        {"portal alone is active", make(false, false, false, true), "active", "Paused from your portal", true, false},
        {"firm", make(false, true, false, false), "paused_by_firm", "Paused by the firm", false, false},
        {"portal over firm in the status line", make(false, true, false, true), "paused_by_firm",
         "Paused from your portal", true, false},
        {"custodian over firm", make(true, true, false, false), "paused_by_custodian", "Paused on this computer", true,
         false},
        {"revoked over every pause", make(true, true, true, true), "revoked", "Revoked by the firm", true, false},
        {"revoked alone", make(false, false, true, false), "revoked", "Revoked by the firm", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.flags.stateName(), c.stateName);
        EXPECT_EQ(c.flags.statusText(), c.statusText);
        EXPECT_EQ(c.flags.heldByCustodian(), c.heldByCustodian);
        EXPECT_EQ(c.flags.isCollecting(), c.isCollecting);
    }
}

TEST(PauseFlags, OnlyTheTextOneSetsAFlag) {
    // Only the exact text 1 counts: spaces, a leading zero, other words, another case or an absent
    // row all read as false.
    EXPECT_TRUE(PauseFlags::flagValue("1"));
    for (const char* text : {"0", "true", "yes", "", " 1", "1 ", "01", "TRUE"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PauseFlags::flagValue(std::string(text)));
    }
    EXPECT_FALSE(PauseFlags::flagValue(std::nullopt));
}

}  // namespace
}  // namespace orvo
