/*
 * Tests the upload request and response bodies: their canonical JSON, round trips, and which
 * malformed inputs fail with which DecodingError kind.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/UploadBodies.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

TEST(BeginUploadBody, NamesBothProtocolsByDefault) {
    BeginUploadBody body;
    // A default body lists both protocols. An empty list reads back, but a missing key or a
    // non-array value fails.
    EXPECT_EQ(JCS::canonicalString(body.toJSON()), R"({"supported_upload_protocols":["tus","s3_multipart"]})");
    test::expectRoundTrip(body);
    EXPECT_EQ(readFailure<BeginUploadBody>("{}"), Kind::keyNotFound);
    EXPECT_TRUE(readRecord<BeginUploadBody>(R"({"supported_upload_protocols":[]})").supportedUploadProtocols.empty());
    EXPECT_EQ(readFailure<BeginUploadBody>(R"({"supported_upload_protocols":"tus"})"), Kind::typeMismatch);
}

TEST(CompleteBody, PartsOnlyWhenPresent) {
    // With no parts the member is left out entirely. An empty vector still writes "parts":[], so
    // absent and empty stay distinct.
    CompleteBody tus{"s-1", std::nullopt};
    EXPECT_EQ(JCS::canonicalString(tus.toJSON()), R"({"upload_session_id":"s-1"})");
    test::expectRoundTrip(tus);
    CompleteBody multipart{"s-2", std::vector<CompletedPart>{{1, "\"etag-1\""}, {2, "etag-2"}}};
    // Canonical order sorts keys, so etag comes before part_number and parts before
    // upload_session_id. The quotes inside the first ETag are kept, escaped.
    EXPECT_EQ(JCS::canonicalString(multipart.toJSON()),
              R"({"parts":[{"etag":"\"etag-1\"","part_number":1},{"etag":"etag-2","part_number":2}],"upload_session_id":"s-2"})");
    test::expectRoundTrip(multipart);
    CompleteBody emptyParts{"s-3", std::vector<CompletedPart>{}};
    EXPECT_TRUE(emptyParts.toJSON().member("parts")->asArray().empty());
    // A part missing its etag fails the whole body with keyNotFound.
    EXPECT_EQ(readFailure<CompleteBody>(R"({"upload_session_id":"s","parts":[{"part_number":1}]})"), Kind::keyNotFound);
    EXPECT_EQ(readFailure<CompletedPart>(R"({"part_number":"1","etag":"e"})"), Kind::typeMismatch);
}

TEST(CompleteResponse, OptionalDigestAndTime) {
    // An explicit null digest reads as absent and is then omitted on write, so the output text
    // differs from the input.
    auto r = readRecord<CompleteResponse>(R"({"transfer_status":"verified","server_sha256":null})");
    EXPECT_EQ(r, (CompleteResponse{"verified", std::nullopt, std::nullopt}));
    EXPECT_EQ(JCS::canonicalString(r.toJSON()), R"({"transfer_status":"verified"})");
    test::expectRoundTrip(CompleteResponse{"verified", std::string(64, 'a'), "2024-05-06T07:08:09Z"});
    // transfer_status is required, and a numeric verified_at is a type mismatch.
    EXPECT_EQ(readFailure<CompleteResponse>(R"({"server_sha256":"x"})"), Kind::keyNotFound);
    EXPECT_EQ(readFailure<CompleteResponse>(R"({"transfer_status":"verified","verified_at":1})"), Kind::typeMismatch);
}

}  // namespace
}  // namespace orvo
