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
    return ManifestEntry({.entryId = std::move(id),
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = path,
                          .tier = Tier::T1});
}

// Reads that finish in a scrambled order (later ones often first), some
// files dropped, some entries built on the walking thread in between.
struct Scrambled {
    std::vector<std::string> handed;  // "path id" in the order handed on

    WalkFileWorkers::Read read(const std::string& failOn = "") {
        return [failOn](const std::string& path, const FileInfo& info) {
            std::this_thread::sleep_for(std::chrono::microseconds((info.size * 7919) % 300));
            if (path == failOn) throw std::runtime_error("failed: " + path);
            FileSystemSource::WalkedFile read;
            read.dropped = info.size % 5 == 3;
            read.hash = HashOutcome::stable("digest of " + path, info.size);
            return read;
        };
    }
    static WalkFileWorkers::Finish finish() {
        return [](ManifestEntry begun, const std::function<FileSystemSource::WalkedFile()>& read) -> std::optional<ManifestEntry> {
            const FileSystemSource::WalkedFile got = read();
            if (got.dropped) return std::nullopt;
            EXPECT_EQ(got.hash.ifStable()->sha256, "digest of " + begun.locator);
            return begun;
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
                WalkFileWorkers workers(threads, window, s.read(), s.finish(), s.sink());
                for (int i = 0; i < 300; ++i) {
                    const std::string path = "/t/" + std::to_string(i);
                    if (i % 17 == 0) {
                        workers.ready(entryFor(path, "here-" + std::to_string(i)), path);
                        expected.push_back(path + " here-" + std::to_string(i));
                        continue;
                    }
                    workers.submit(path, sized(i), entryFor(path, "id-" + std::to_string(i)));
                    if (i % 5 != 3) expected.push_back(path + " id-" + std::to_string(i));
                }
                workers.finish();
            }
            EXPECT_EQ(s.handed, expected) << threads << " threads, window " << window;
        }
    }
}

TEST(WalkFileWorkers, AFailedReadIsThrownByFinishInItsTurnAfterEverythingBeforeIt) {
    Scrambled s;
    WalkFileWorkers workers(4, 8, s.read("/t/40"), s.finish(), s.sink());
    bool thrown = false;
    try {
        for (int i = 0; i < 100; ++i) {
            const std::string path = "/t/" + std::to_string(i);
            workers.submit(path, sized(i), entryFor(path, "id"));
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
        if (i % 5 != 3) expected.push_back("/t/" + std::to_string(i) + " id");
    EXPECT_EQ(s.handed, expected);
}

TEST(WalkFileWorkers, EntriesBuiltHereBeforeAnyFileAreHandedOnAtOnce) {
    Scrambled s;
    WalkFileWorkers workers(2, 16, s.read(), s.finish(), s.sink());
    workers.ready(entryFor("/t/a", "a"), "/t/a");
    EXPECT_EQ(s.handed, std::vector<std::string>{"/t/a a"});
    workers.finish();
}

}  // namespace
