#include "OrvoCollectorKit/Walk/WalkFileWorkers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvo;

namespace {

ManifestEntry entryFor(const std::string& path, std::string id) {
    return ManifestEntry(0, std::move(id), "present", EntrySource{"file", "fs"}, path, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, Tier::T1, std::nullopt, {}, std::nullopt, std::nullopt, {});
}

// Items that finish in a scrambled order (later ones often first), some
// dropped, some built on the walking thread in between.
struct Scrambled {
    std::vector<std::string> handed;  // "path id" in the order handed on

    WalkFileWorkers::Work work(const std::string& failOn = "") {
        return [failOn](const std::string& path, const FileInfo& info, std::string id) -> std::optional<ManifestEntry> {
            std::this_thread::sleep_for(std::chrono::microseconds((info.size * 7919) % 300));
            if (path == failOn) throw std::runtime_error("failed: " + path);
            if (info.size % 5 == 3) return std::nullopt;
            return entryFor(path, std::move(id));
        };
    }
    WalkFileWorkers::Sink sink() {
        return [this](ManifestEntry e, const std::string& path) { handed.push_back(path + " " + e.entryId); };
    }
};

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
                WalkFileWorkers workers(threads, window, s.work(), s.sink());
                for (int i = 0; i < 300; ++i) {
                    const std::string path = "/t/" + std::to_string(i);
                    if (i % 17 == 0) {
                        workers.ready(entryFor(path, "here-" + std::to_string(i)), path);
                        expected.push_back(path + " here-" + std::to_string(i));
                        continue;
                    }
                    workers.submit(path, sized(i), "id-" + std::to_string(i));
                    if (i % 5 != 3) expected.push_back(path + " id-" + std::to_string(i));
                }
                workers.finish();
            }
            EXPECT_EQ(s.handed, expected) << threads << " threads, window " << window;
        }
    }
}

TEST(WalkFileWorkers, AFailureIsThrownInItsTurnAfterEverythingBeforeIt) {
    Scrambled s;
    WalkFileWorkers workers(4, 8, s.work("/t/40"), s.sink());
    bool thrown = false;
    try {
        for (int i = 0; i < 100; ++i) workers.submit("/t/" + std::to_string(i), sized(i), "id");
        workers.finish();
    } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_EQ(std::string(e.what()), "failed: /t/40");
    }
    EXPECT_TRUE(thrown);
    // Handed on: exactly the kept items before the failing one.
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i)
        if (i % 5 != 3) expected.push_back("/t/" + std::to_string(i) + " id");
    EXPECT_EQ(s.handed, expected);
}

TEST(WalkFileWorkers, EntriesBuiltHereBeforeAnyFileAreHandedOnAtOnce) {
    Scrambled s;
    WalkFileWorkers workers(2, 16, s.work(), s.sink());
    workers.ready(entryFor("/t/a", "a"), "/t/a");
    EXPECT_EQ(s.handed, std::vector<std::string>{"/t/a a"});
    workers.finish();
}

}  // namespace
