/*
 * Checks which JSON texts read as a collector error body: an error object whose code is a string,
 * with optional message, retry_after_s and details. Readable bodies must write back in canonical
 * form and round-trip. Every unreadable text reaches the test as nullopt through errorBody.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readRecord;

// Whatever fails to read is no error body: what the client sees.
std::optional<CollectorErrorBody> errorBody(std::string_view text) {
    try {
        return readRecord<CollectorErrorBody>(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

TEST(CollectorErrorBody, ReadsCodeAndOptionalMembers) {
    // Absent members stay empty, and writing the body back omits them.
    auto onlyCode = errorBody(R"({"error":{"code":"idempotency_in_progress"}})");
    ASSERT_TRUE(onlyCode.has_value());
    EXPECT_EQ(onlyCode->error, (CollectorErrorBody::Inner{"idempotency_in_progress", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(JCS::canonicalString(onlyCode->toJSON()), R"({"error":{"code":"idempotency_in_progress"}})");

    // Explicit nulls read as absent.
    auto nullRetry = errorBody(R"({"error":{"code":"x","retry_after_s":null,"message":null,"details":null}})");
    ASSERT_TRUE(nullRetry.has_value());
    EXPECT_FALSE(nullRetry->error.retryAfterS.has_value());
    EXPECT_FALSE(nullRetry->error.details.has_value());

    // No range check is made: an empty code and a negative retry are kept, and the unknown
    // top-level request_id is ignored.
    auto negative = errorBody(R"({"error":{"code":"","retry_after_s":-5},"request_id":"r"})");
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->error.retryAfterS, -5);
    EXPECT_EQ(negative->error.code, "");

    auto full = errorBody(
        R"({"error":{"code":"clock_skew","message":"Clock is off","retry_after_s":30,"details":{"skew_s":-400,"limits":[1,2]}}})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->error.details->member("skew_s")->asInt(), -400);
    // details keeps arbitrary JSON, read here as an integer, and the whole body must write and
    // read back equal.
    test::expectRoundTrip(*full);
}

TEST(CollectorErrorBody, BodiesThatAreNotErrorBodies) {
    // Each text must fail as a whole: error missing, null or not an object, code missing or not a
    // string, a member of the wrong type, non-JSON, empty, null or an array.
    for (const char* text : {
             R"({"error":{"code":"x","details":{"f":0.25}}})",  // a fraction loses the whole body
             R"({"code":"device_revoked"})",                     // code without the error object
             R"({"error":null})",
             R"({"error":"device_revoked"})",
             R"({"error":{"message":"m"}})",
             R"({"error":{"code":5}})",
             R"({"error":{"code":"x","message":5}})",
             R"({"error":{"code":"x","retry_after_s":"30"}})",
             "<html><body>502 Bad Gateway</body></html>",
             "",
             "null",
             "[]",
         })
        EXPECT_FALSE(errorBody(text).has_value()) << text;
}

}  // namespace
}  // namespace orvo
