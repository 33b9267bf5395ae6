#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvo;

namespace {

ManifestEntry entryFor(const std::string& path, std::string id) {
    return ManifestEntry({.entryId = std::move(id),
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = path,
                          .tier = Tier::T1});
}

// Builds that finish in a scrambled order (later ones often first), some
// files dropped before taking an identifier and some after, some entries
// built on the walking thread in between.
struct Scrambled {
    std::vector<std::string> handed;  // "path locator" or "path dropped" in the order handed on

    static WalkFileWorkers::Build build(const std::string& failOn = "") {
        return [failOn](const std::string& path, const std::optional<FileInfo>& info) {
            const std::int64_t n = info.value().size;
            std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 300));
            if (path == failOn) throw std::runtime_error("failed: " + path);
            WalkFileWorkers::Built built;
            built.identified = n % 5 != 4;
            if (n % 5 < 3) built.entry = entryFor("built " + path, "");
            return built;
        };
    }
    WalkFileWorkers::Sink sink() {
        return [this](WalkFileWorkers::Built b, const std::string& path) {
            if (!b.identified) {
                EXPECT_FALSE(b.entry) << path;
                return;
            }
            handed.push_back(path + " " + (b.entry ? b.entry->locator + " " + b.entry->entryId : "dropped"));
        };
    }
};

// What the sink should see of item i submitted to Scrambled's build.
std::optional<std::string> expectedFor(const std::string& path, int i) {
    if (i % 5 == 4) return std::nullopt;
    return path + " " + (i % 5 < 3 ? "built " + path + " " : "dropped");
}

FileInfo sized(std::int64_t n) {
    FileInfo info;
    info.kind = FileKind::file;
    info.size = n;
    return info;
}

TEST(WalkFileWorkers, EntriesComeInWalkOrderWithoutTheDroppedOnesWhateverOrderTheThreadsFinishIn) {
    for (std::size_t threads : {1u, 3u, 8u}) {
        for (std::size_t window : {1u, 16u, 1000u}) {
            Scrambled s;
            std::vector<std::string> expected;
            {
                WalkFileWorkers workers(threads, window, Scrambled::build(), s.sink());
                for (int i = 0; i < 300; ++i) {
                    const std::string path = "/t/" + std::to_string(i);
                    if (i % 17 == 0) {
                        workers.ready({entryFor("here " + path, "here-" + std::to_string(i)), true}, path);
                        expected.push_back(path + " here " + path + " here-" + std::to_string(i));
                        continue;
                    }
                    workers.submit(path, sized(i));
                    if (auto e = expectedFor(path, i)) expected.push_back(*e);
                }
                workers.finish();
            }
            EXPECT_EQ(s.handed, expected) << threads << " threads, window " << window;
        }
    }
}

// Builds that take no time, so that the workers are idle and the walking
// thread waits for them again and again: every wake-up that is skipped when
// nobody waits must still reach whoever does (a lost one hangs the walk).
TEST(WalkFileWorkers, QuickBuildsWithWaitsOnBothSidesAllArriveInOrder) {
    for (std::size_t threads : {1u, 2u, 8u}) {
        std::vector<int> handed;
        WalkFileWorkers workers(
            threads, 1,
            [](const std::string&, const std::optional<FileInfo>& info) {
                WalkFileWorkers::Built built;
                built.identified = true;
                built.entry = entryFor("", std::to_string(info.value().size));
                return built;
            },
            [&handed](WalkFileWorkers::Built b, const std::string&) { handed.push_back(std::stoi(b.entry->entryId)); });
        for (int i = 0; i < 20000; ++i) {
            workers.submit("/t", sized(i));
            if (i % 997 == 0) workers.ready({entryFor("", std::to_string(-i)), true}, "/t");
        }
        workers.finish();
        std::vector<int> expected;
        for (int i = 0; i < 20000; ++i) {
            expected.push_back(i);
            if (i % 997 == 0) expected.push_back(-i);
        }
        EXPECT_EQ(handed, expected) << threads << " threads";
    }
}

TEST(WalkFileWorkers, AFailedBuildIsThrownInItsTurnAfterEverythingBeforeIt) {
    Scrambled s;
    WalkFileWorkers workers(4, 8, Scrambled::build("/t/40"), s.sink());
    bool thrown = false;
    try {
        for (int i = 0; i < 100; ++i) {
            const std::string path = "/t/" + std::to_string(i);
            workers.submit(path, sized(i));
        }
        workers.finish();
    } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_EQ(std::string(e.what()), "failed: /t/40");
    }
    EXPECT_TRUE(thrown);
    // Handed on: exactly the kept items before the failing one.
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i)
        if (auto e = expectedFor("/t/" + std::to_string(i), i)) expected.push_back(*e);
    EXPECT_EQ(s.handed, expected);
}

TEST(WalkFileWorkers, EntriesBuiltHereBeforeAnyFileAreHandedOnAtOnce) {
    Scrambled s;
    WalkFileWorkers workers(2, 16, Scrambled::build(), s.sink());
    workers.ready({entryFor("/t/a", "a"), true}, "/t/a");
    EXPECT_EQ(s.handed, std::vector<std::string>{"/t/a /t/a a"});
    workers.finish();
}

}  // namespace
