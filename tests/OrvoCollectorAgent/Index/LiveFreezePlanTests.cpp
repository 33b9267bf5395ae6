/*
 * Tests the two planning steps of LiveFreezePlan: sources turns hits into allowed source names,
 * and fsRoots turns file hits into the folders to walk inside the scope roots.
 */
#include "OrvoCollectorAgent/Index/LiveFreezePlan.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

LiveIndexHit hit(std::string key, std::string provider = "fs") {
    return LiveIndexHit{"h", std::move(key), std::nullopt, "file", std::move(provider), std::nullopt, std::nullopt,
                        std::nullopt};
}

TEST(LiveFreezePlan, SourcesInDeclarationOrder) {
    const std::vector<LiveIndexHit> hits{hit("p1", "photokit"), hit("/r/a.txt")};
    // The photokit hit gives "photos" and the fs hit gives "files". The result lists "files"
    // first, which is neither the order of the hits nor the order of the allowed list.
    EXPECT_EQ(LiveFreezePlan::sources(hits, {"mail", "photos", "files"}),
              (std::vector<std::string>{"files", "photos"}));
    EXPECT_TRUE(LiveFreezePlan::sources(hits, {"mail"}).empty());
    EXPECT_TRUE(LiveFreezePlan::sources({}, {"files"}).empty());
}

TEST(LiveFreezePlan, FoldersOfTheFileHitsWithinTheScope) {
    // nullopt means there is no folder plan, as for a non-filesystem provider or a relative path.
    // An empty vector means the file hits all fall outside the scope.
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("m:1", "apple_mail")}, {"/r"}), std::nullopt);
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("relative/x", "fs")}, {"/r"}), std::nullopt);
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("/r/a/1.txt"), hit("/r/a/2.txt")}, {"/r"}),
              (std::vector<std::string>{"/r/a"}));
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("/elsewhere/1.txt")}, {"/r"}), std::vector<std::string>{});
    // Parents are deduplicated and sorted. A trailing slash is dropped first, so "/r/b/z/" gives
    // "/r/b".
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("/r/b/z/"), hit("/top.txt"), hit("/r/a/1")}, {"/r", "/"}),
              (std::vector<std::string>{"/", "/r/a", "/r/b"}));
    // The scope is matched on whole path components, so "/r2/x" is not inside "/r".
    EXPECT_EQ(LiveFreezePlan::fsRoots({hit("/r2/x"), hit("/r/x")}, {"/r"}), (std::vector<std::string>{"/r"}));
}

}  // namespace
}  // namespace orvo
