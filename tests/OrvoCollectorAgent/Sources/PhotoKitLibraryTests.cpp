// The photo library's name tables, and one data request whose chunks and
// completion arrive on another thread while the caller waits.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "OrvoCollectorAgent/Sources/PhotoKitLibrary.h"

namespace orvo {
namespace {

TEST(PhotoKitLibrary, NameTables) {
    const std::vector<std::pair<std::int64_t, std::string>> resources{
        {1, "photo"}, {2, "video"}, {4, "alternate_photo"}, {7, "adjustment_data"}, {9, "paired_video"},
        {12, "adjustment_base_video"}, {13, "other_13"}, {0, "other_0"}, {-2, "other_-2"}};
    for (const auto& [value, name] : resources) EXPECT_EQ(PhotoKitLibrary::resourceTypeName(value), name) << value;
    EXPECT_EQ(PhotoKitLibrary::mediaTypeName(1), "image");
    EXPECT_EQ(PhotoKitLibrary::mediaTypeName(3), "audio");
    EXPECT_EQ(PhotoKitLibrary::mediaTypeName(0), "unknown");
    EXPECT_EQ(PhotoKitLibrary::subtypeNames(0x40000 | 0x8 | 0x1 | 0x100),
              (std::vector<std::string>{"panorama", "live_photo", "timelapse"}));
    EXPECT_TRUE(PhotoKitLibrary::subtypeNames(0).empty());
}

// A request that the library serves from a thread of its own: the chunks,
// then the completion with `error`.
struct ThreadedRequest {
    std::vector<std::string> chunks;
    std::optional<std::int64_t> error;
    std::jthread worker;

    PhotoKitLibrary::DataRequest request() {
        return [this](PhotoKitLibrary::DataHandler data, PhotoKitLibrary::CompletionHandler done) {
            worker = std::jthread([this, data = std::move(data), done = std::move(done)] {
                for (const std::string& c : chunks)
                    data({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
                done(error);
                // A library that calls again after completing is ignored.
                data({reinterpret_cast<const std::uint8_t*>("late"), 4});
            });
        };
    }
};

TEST(PhotoKitLibrary, RequestHandsChunksOverInOrderAndWaitsForTheCompletion) {
    ThreadedRequest r{{"ab", "cd", "", "ef"}, std::nullopt, {}};
    std::string received;
    std::set<std::thread::id> threads;
    PhotoKitLibrary::requestData(
        [&](std::span<const std::uint8_t> chunk) {
            received.append(chunk.begin(), chunk.end());
            threads.insert(std::this_thread::get_id());
        },
        r.request());
    EXPECT_EQ(received, "abcdef");
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(PhotoKitLibrary, RequestErrors) {
    struct Case {
        std::optional<std::int64_t> error;
        bool sinkFails;
        std::string expected;  // "sink", "notLocal" or the refusal code
    };
    for (const Case& c : std::vector<Case>{{3164, false, "notLocal"},
                                           {3300, false, "EPHOTOS_3300"},
                                           {-1, false, "EPHOTOS_-1"},
                                           {std::nullopt, true, "sink"},
                                           {3164, true, "sink"}}) {
        ThreadedRequest r{{"one", "two", "three"}, c.error, {}};
        int calls = 0;
        try {
            PhotoKitLibrary::requestData(
                [&](std::span<const std::uint8_t>) {
                    if (++calls == 2 && c.sinkFails) throw std::runtime_error("disk full");
                },
                r.request());
            ADD_FAILURE() << c.expected << ": no error";
        } catch (const std::runtime_error& e) {
            const auto* stream = dynamic_cast<const PhotoStreamError*>(&e);
            if (c.expected == "sink") {
                EXPECT_EQ(stream, nullptr);
                EXPECT_STREQ(e.what(), "disk full");
                EXPECT_EQ(calls, 2) << "no chunk after the sink failed";
            } else {
                ASSERT_NE(stream, nullptr) << c.expected;
                EXPECT_EQ(calls, 3);
                if (c.expected == "notLocal") {
                    EXPECT_EQ(stream->errorCase(), PhotoStreamError::Case::notLocal);
                } else {
                    EXPECT_EQ(stream->errorCase(), PhotoStreamError::Case::refused);
                    EXPECT_EQ(stream->code(), c.expected);
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvo
