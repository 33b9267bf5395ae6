/*
 * Checks how AppleEpoch::rfc3339 turns a signed count from 2001-01-01 UTC into RFC 3339 text:
 * below the threshold in magnitude the count is seconds, from it on nanoseconds, and zero gives no
 * text.
 */
#include "OrvoCollectorAgent/Sources/AppleEpoch.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvo {
namespace {

TEST(AppleEpoch, SecondsAndNanosecondsTable) {
    struct Row {
        std::int64_t value;
        std::optional<std::string> text;
    };
    const std::int64_t t = AppleEpoch::nanosecondThreshold;
    // The int64 extremes count as nanoseconds, so they land within about 292 years of 2001 (1708
    // and 2293).
    const Row rows[] = {
        {0, std::nullopt},
        {1, "2001-01-01T00:00:01Z"},
        {-1, "2000-12-31T23:59:59Z"},
        {t - 1, "33689-09-27T01:46:39Z"},  // still seconds
        {t, "2001-01-01T00:16:40Z"},         // nanoseconds from here on
        {t + 1, "2001-01-01T00:16:40.000000001Z"},
        {-(t + 1), "2000-12-31T23:43:19.999999999Z"},
        {-t, "2000-12-31T23:43:20Z"},
        {700000000, "2023-03-08T20:26:40Z"},
        {700000000LL * 1000000000LL, "2023-03-08T20:26:40Z"},
        {std::numeric_limits<std::int64_t>::max(), "2293-04-11T23:47:16.854775807Z"},
        {std::numeric_limits<std::int64_t>::min(), "1708-09-22T00:12:43.145224192Z"},
    };
    for (const Row& row : rows) EXPECT_EQ(AppleEpoch::rfc3339(row.value), row.text) << row.value;
}

}  // namespace
}  // namespace orvo
