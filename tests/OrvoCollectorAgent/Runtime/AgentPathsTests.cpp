#include "OrvoCollectorAgent/Runtime/AgentPaths.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(AgentPathsTests, PathsAreTheHomeThenTheStateFolderThenEachName) {
    struct Case {
        std::string home;
        std::string base;
    };
    const Case cases[] = {
        {"/Users/ada", "/Users/ada/Library/Application Support/Quintar Collector"},
        // No separator is removed: a trailing "/" doubles.
        {"/home/ada/", "/home/ada//Library/Application Support/Quintar Collector"},
        {"", "/Library/Application Support/Quintar Collector"},
        {"/tmp/h ome", "/tmp/h ome/Library/Application Support/Quintar Collector"},
    };
    for (const auto& c : cases) {
        const AgentPaths paths(c.home);
        EXPECT_EQ(paths.base(), c.base);
        EXPECT_EQ(paths.queueDatabase(), c.base + "/queue.sqlite");
        EXPECT_EQ(paths.stagingDirectory(), c.base + "/staging");
        EXPECT_EQ(paths.indexDatabase(), c.base + "/index.sqlite");
        EXPECT_EQ(paths.queryLog(), c.base + "/query-log.jsonl");
    }
}

}  // namespace
}  // namespace orvo
