/*
 * Tests that AgentPaths builds its base folder by joining plain strings, from an absolute
 * XDG_DATA_HOME if one is given and from the home path otherwise, and that each database, the
 * staging folder and the query log sit directly below that base.
 */
#include "OrvoCollectorAgent/Runtime/AgentPaths.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(AgentPathsTests, PathsAreTheDataFolderThenTheStateFolderThenEachName) {
    struct Case {
        std::string home;
        std::optional<std::string> dataHome;
        std::string base;
    };
    // An empty home yields a path from the root. A relative or empty data home is ignored in
    // favour of the home path.
    const Case cases[] = {
        {"/home/ada", std::nullopt, "/home/ada/.local/share/quintar-collector"},
        // No separator is removed: a trailing "/" doubles.
        {"/home/ada/", std::nullopt, "/home/ada//.local/share/quintar-collector"},
        {"", std::nullopt, "/.local/share/quintar-collector"},
        {"/tmp/h ome", std::nullopt, "/tmp/h ome/.local/share/quintar-collector"},
        // XDG_DATA_HOME wins when it is an absolute path, and only then.
        {"/home/ada", "/data/ada", "/data/ada/quintar-collector"},
        {"/home/ada", "relative/share", "/home/ada/.local/share/quintar-collector"},
        {"/home/ada", "", "/home/ada/.local/share/quintar-collector"},
    };
    for (const auto& c : cases) {
        const AgentPaths paths(c.home, c.dataHome);
        EXPECT_EQ(paths.base(), c.base);
        EXPECT_EQ(paths.queueDatabase(), c.base + "/queue.sqlite");
        EXPECT_EQ(paths.stagingDirectory(), c.base + "/staging");
        EXPECT_EQ(paths.indexDatabase(), c.base + "/index.sqlite");
        EXPECT_EQ(paths.queryLog(), c.base + "/query-log.jsonl");
    }
    // Leaving out the second argument equals passing no data home.
    EXPECT_EQ(AgentPaths("/home/ada"), AgentPaths("/home/ada", std::nullopt));
}

}  // namespace
}  // namespace orvo
