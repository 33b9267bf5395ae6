#include "OrvoCollectorKit/Walk/WalkPlan.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Walk/PathNormalizer.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/JCS.h"

using namespace orvo;

namespace {

using Case = PathNormalizer::Rejection::Case;

struct StandardizeCase {
    const char* path;
    const char* expected;  // nullptr: rejected with `rejection`
    Case rejection = Case::relative;
};

TEST(WalkerStandardizePath, TextualStandardForm) {
    const StandardizeCase cases[] = {
        {"/Users/a//Documents/./x/../y/", "/Users/a/Documents/y"},
        {"/", "/"},
        {"//", "/"},
        {"/a/..", "/"},
        {"/.../.hidden/x", "/.../.hidden/x"},
        {"/A/b", "/A/b"},  // no case folding
        {"/Re\xCC\x81sume\xCC\x81", "/Re\xCC\x81sume\xCC\x81"},  // no Unicode normalisation
        {"/bad-\xFF", "/bad-\xFF"},                                // bytes kept
        {"/..", nullptr, Case::escapesRoot},
        {"/a/../..", nullptr, Case::escapesRoot},
        {"a/b", nullptr, Case::relative},
        {"", nullptr, Case::relative},
        {"~/x", nullptr, Case::relative},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(Walker::standardizePath(c.path), c.expected) << c.path;
        } else {
            try {
                Walker::standardizePath(c.path);
                ADD_FAILURE() << c.path << " was accepted";
            } catch (const PathNormalizer::Rejection& r) {
                EXPECT_EQ(r.rejectionCase(), c.rejection) << c.path;
            }
        }
    }
}

TEST(WalkPlan, ResolveRootExpandsTheHomeOnly) {
    WalkPlan plan;
    plan.home = "/Users/a";
    EXPECT_EQ(plan.resolveRoot("~"), "/Users/a");
    EXPECT_EQ(plan.resolveRoot("~/"), "/Users/a");
    EXPECT_EQ(plan.resolveRoot("~/Desktop/../Documents"), "/Users/a/Documents");
    EXPECT_EQ(plan.resolveRoot("/Volumes/Data"), "/Volumes/Data");
    EXPECT_EQ(plan.resolveRoot("~a/x"), std::nullopt);
    EXPECT_EQ(plan.resolveRoot("Documents"), std::nullopt);
    EXPECT_EQ(plan.resolveRoot("~/../../.."), std::nullopt);
}

TEST(WalkPlan, FromScopeTakesFileRootsExcludesAndDates) {
    const ScopeDocument scope(JCS::parse(R"({"version":3,
        "sources":[{"provider":"fs","roots":["~/Documents","/Volumes/Data"]},{"provider":"mail"},
                   {"provider":"fs","roots":["~/Desktop"]}],
        "excludes":[{"provider":"fs","roots":["~/Documents/Private"]},{"provider":"mail","roots":["x"]}],
        "date_range":{"start":"2024-01-01","end":"2024-12-31"}})"));
    CollectorLimits limits{10, 1000, 100, 10, 50};
    const WalkPlan plan = WalkPlan::fromScope(scope, "/Users/a", std::string("501"), limits, {"/state"});
    EXPECT_EQ(plan.home, "/Users/a");
    EXPECT_EQ(plan.accountID, "501");
    EXPECT_EQ(plan.roots, (std::vector<std::string>{"~/Documents", "/Volumes/Data", "~/Desktop"}));
    EXPECT_EQ(plan.attorneyExcludes, std::vector<std::string>{"~/Documents/Private"});
    EXPECT_EQ(plan.dateStart, "2024-01-01");
    EXPECT_EQ(plan.dateEnd, "2024-12-31");
    EXPECT_EQ(plan.limits, limits);
    EXPECT_EQ(plan.selfFolders, std::vector<std::string>{"/state"});

    const WalkPlan other = WalkPlan::fromScope(ScopeDocument(JCS::parse(R"({"sources":[{"provider":"mail"}]})")),
                                               "/Users/a", std::nullopt, limits);
    EXPECT_TRUE(other.roots.empty());
    EXPECT_TRUE(other.attorneyExcludes.empty());
    EXPECT_FALSE(other.dateStart.has_value());
    EXPECT_FALSE(other.dateEnd.has_value());
}

}  // namespace
