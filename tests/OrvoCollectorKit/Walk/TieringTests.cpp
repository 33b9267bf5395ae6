/*
 * Checks Tiering, which picks tier T1, T2 or T3 for an object from its kind, its optional MIME
 * type and its optional size, measured against CollectorLimits, and says when a size is over the
 * object limit. The table pins down each rule: some kinds are always T1, cache is always T3, image
 * and video types and photos never get T1, and everything else is tiered by size. Kinds and MIME
 * prefixes are compared as exact, case-sensitive text.
 */
#include "OrvoCollectorKit/Walk/Tiering.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace orvo;

namespace {

// Small limits put the boundaries at easy numbers: T1 up to 100 bytes, T2 up to 1000, objects up
// to 5000.
CollectorLimits limits() {
    CollectorLimits l;
    l.maxManifestEntries = 1000;
    l.maxManifestBytes = 1 << 20;
    l.maxObjectBytes = 5000;
    l.t1MaxBytes = 100;
    l.t2MaxBytes = 1000;
    return l;
}

TEST(TieringTest, TierTable) {
    struct Case {
        const char* kind;
        std::optional<std::string> mime;
        std::optional<std::int64_t> size;
        Tier tier;
    };
    const Case cases[] = {
        // Always-T1 kinds, whatever their size.
        {"mail", std::nullopt, 1000000, Tier::T1},
        {"message", "image/png", 1001, Tier::T1},
        {"note", std::nullopt, std::nullopt, Tier::T1},
        {"contact", std::nullopt, 5, Tier::T1},
        {"calendar_event", std::nullopt, 2000, Tier::T1},
        // Cache is T3 even when small.
        {"cache", std::nullopt, 10, Tier::T3},
        {"cache", "text/plain", std::nullopt, Tier::T3},
        // Media: never T1.
        {"file", "image/png", std::nullopt, Tier::T2},
        {"file", "image/png", 1, Tier::T2},
        {"file", "video/mp4", 1000, Tier::T2},
        {"file", "image/png", 1001, Tier::T3},
        {"photo", std::nullopt, 5, Tier::T2},
        {"photo", std::nullopt, 1001, Tier::T3},
        // Prefixes are case-sensitive; audio is not media.
        {"file", "Image/png", 5, Tier::T1},
        {"file", "audio/mp4", 5, Tier::T1},
        {"file", "audio/mp4", 500, Tier::T2},
        // Everything else.
        {"file", std::nullopt, std::nullopt, Tier::T1},
        {"file", std::nullopt, 0, Tier::T1},
        {"file", std::nullopt, 100, Tier::T1},
        {"file", std::nullopt, 101, Tier::T2},
        {"file", "application/pdf", 1000, Tier::T2},
        {"file", "application/pdf", 1001, Tier::T3},
        // Kinds are exact text.
        {"Mail", std::nullopt, 500, Tier::T2},
        {"Cache", std::nullopt, 5, Tier::T1},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> mime;
        if (c.mime) mime = *c.mime;
        // The optional<string> is turned into optional<string_view> for the call; the message
        // prints "-" for a missing MIME type or size.
        EXPECT_EQ(Tiering::tier(c.kind, mime, c.size, limits()), c.tier)
            << c.kind << " " << c.mime.value_or("-") << " " << (c.size ? std::to_string(*c.size) : "-");
    }
}

TEST(TieringTest, OversizeIsStrictlyAboveTheObjectLimit) {
    // An unknown size is never oversize, and exactly 5000 bytes is still within the limit.
    EXPECT_FALSE(Tiering::isOversize(std::nullopt, limits()));
    EXPECT_FALSE(Tiering::isOversize(0, limits()));
    EXPECT_FALSE(Tiering::isOversize(5000, limits()));
    EXPECT_TRUE(Tiering::isOversize(5001, limits()));
}

TEST(TieringTest, TakesAGuessedMimeTypeAsItIs) {
    std::optional<std::string> guessed = std::string("video/quicktime");
    // A video type passed as optional<string> gives T2 at 10 bytes, where a file with no type
    // would be T1.
    EXPECT_EQ(Tiering::tier("file", guessed, 10, limits()), Tier::T2);
}

}  // namespace
