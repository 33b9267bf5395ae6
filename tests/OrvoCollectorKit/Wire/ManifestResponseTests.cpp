/*
 * Checks that ManifestResponse is read from answer text and written back as canonical JSON. The
 * dispositions block may be absent or null; either way the optional stays empty and no
 * dispositions key is written. Once the block is present, all four lists must be there and must
 * hold integers. Each refusal is checked by the kind of DecodingError it throws, so a change that
 * turns, say, a missing key into a type error fails here.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/ManifestResponse.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

TEST(ManifestResponse, DispositionsAreOptionalButCompleteWhenPresent) {
    for (const char* text : {R"({"manifest_id":"m","digest":"d","status":"accepted"})",
                             R"({"manifest_id":"m","digest":"d","status":"accepted","dispositions":null})"}) {
        auto r = readRecord<ManifestResponse>(text);
        EXPECT_FALSE(r.dispositions.has_value());
        // Canonical text sorts keys, so digest comes before manifest_id. The optional audit_id and
        // received_at are left out when absent, as dispositions is.
        EXPECT_EQ(JCS::canonicalString(r.toJSON()), R"({"digest":"d","manifest_id":"m","status":"accepted"})");
    }
    auto full = readRecord<ManifestResponse>(
        R"({"manifest_id":"m","digest":"d","status":"accepted","audit_id":"a","received_at":"t",
            "dispositions":{"needed":[0,2],"held":[1],"out_of_scope":[],"not_transferable":[]},"extra":{}})");
    ASSERT_TRUE(full.dispositions.has_value());
    EXPECT_EQ(full.dispositions->needed, (std::vector<std::int64_t>{0, 2}));
    // The input's unknown "extra" member does not appear in the expected text, so the reader drops
    // unknown members rather than refusing them.
    EXPECT_EQ(JCS::canonicalString(full.toJSON()),
              R"({"audit_id":"a","digest":"d","dispositions":{"held":[1],"needed":[0,2],"not_transferable":[],"out_of_scope":[]},"manifest_id":"m","received_at":"t","status":"accepted"})");
    test::expectRoundTrip(full);
}

TEST(ManifestResponse, ReaderRefusals) {
    struct Case {
        const char* text;
        Kind failure;
    };
    // A missing not_transferable or status gives keyNotFound. A null where a list or text is
    // required gives valueNotFound. A wrong JSON type, such as text inside needed or a number for
    // audit_id, gives typeMismatch.
    const std::vector<Case> cases = {
        {R"({"manifest_id":"m","digest":"d","status":"accepted","dispositions":{"needed":[],"held":[],"out_of_scope":[]}})",
         Kind::keyNotFound},
        {R"({"manifest_id":"m","digest":"d","status":"accepted","dispositions":{"needed":null,"held":[],"out_of_scope":[],"not_transferable":[]}})",
         Kind::valueNotFound},
        {R"({"manifest_id":"m","digest":"d","status":"accepted","dispositions":{"needed":["0"],"held":[],"out_of_scope":[],"not_transferable":[]}})",
         Kind::typeMismatch},
        {R"({"manifest_id":"m","digest":"d"})", Kind::keyNotFound},
        {R"({"manifest_id":"m","digest":null,"status":"accepted"})", Kind::valueNotFound},
        {R"({"manifest_id":"m","digest":"d","status":"accepted","audit_id":7})", Kind::typeMismatch},
    };
    // readFailure returns nothing when the text reads, so a text the reader accepts fails against
    // its expected kind and is printed with the failure.
    for (const auto& c : cases) EXPECT_EQ(readFailure<ManifestResponse>(c.text), c.failure) << c.text;
}

}  // namespace
}  // namespace orvo
