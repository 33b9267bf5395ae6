/*
 * Checks that a live index hit, turned into its wire object and written as canonical JSON, carries
 * exactly nine sorted members and never the local path it was built with.
 */
#include "OrvoCollectorKit/Live/LiveRecords.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace {

TEST(LiveIndexHit, WireObjectSendsNineMembersAndNeverTheKey) {
    // With every optional field empty, each one still appears as null, so the set of members stays
    // the same whatever the hit holds.
    const LiveIndexHit bare{"h1", "/home/c/secret.txt", std::nullopt, "file", "fs", std::nullopt, std::nullopt,
                            std::nullopt};
    EXPECT_EQ(JCS::canonicalString(bare.wireObject()),
              "{\"entry_id\":null,\"hit_ref\":\"h1\",\"kind\":\"file\",\"primary_time\":null,\"provider\":\"fs\","
              "\"sha256\":null,\"size\":null,\"snippet\":null,\"title\":null}");

    // A size of zero must come out as the number 0, not null, and snippet and title stay null here
    // even with every other field filled.
    const LiveIndexHit full{"h2", "/home/c/secret.txt", "e-1", "mail", "apple_mail", "2024-05-01T10:00:00Z", 0,
                            std::string(64, 'b')};
    EXPECT_EQ(JCS::canonicalString(full.wireObject()),
              "{\"entry_id\":\"e-1\",\"hit_ref\":\"h2\",\"kind\":\"mail\",\"primary_time\":\"2024-05-01T10:00:00Z\","
              "\"provider\":\"apple_mail\",\"sha256\":\"" + std::string(64, 'b') +
                  "\",\"size\":0,\"snippet\":null,\"title\":null}");
}

}  // namespace
}  // namespace orvo
