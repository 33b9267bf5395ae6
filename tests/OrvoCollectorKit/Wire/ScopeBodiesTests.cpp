/*
 * Checks the scope bodies exchanged with the server: ScopeBlock, ScopeStateResponse with its
 * optional effective and pending blocks, and the ScopeAckBody sent back. Optional members are
 * written only when present, so null and absent read the same, while false is kept as a value. The
 * embedded scope document is compared by content, not by member order. Its digest must match one
 * computed independently by python's json module, and a fraction anywhere in it makes the block
 * unreadable.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

// A scope document with one file source. It is reused as the document member in several tests and
// as input to the python digest, which that helper only vouches for with ASCII text and integers.
const char* kDocument = R"({"version":3,"sources":[{"provider":"fs","roots":["~/Documents"]}]})";

TEST(ScopeBlock, ReadsAndWritesOptionalMembersByPresence) {
    auto block = readRecord<ScopeBlock>(std::string(R"({"version":3,"digest":"ab","document":)") + kDocument + "}");
    EXPECT_EQ(block.version, 3);
    EXPECT_EQ(block.digest, "ab");
    ASSERT_TRUE(block.document.has_value());
    EXPECT_EQ(block.document->sources(), std::vector<std::string>{"~/Documents"});
    EXPECT_FALSE(block.requiresAck.has_value());
    // A block read without requires_ack must write no requires_ack key, not even a null.
    EXPECT_FALSE(block.toJSON().asObject().contains("requires_ack"));
    test::expectRoundTrip(block);

    auto nullDocument = readRecord<ScopeBlock>(R"({"version":3,"digest":"ab","document":null,"requires_ack":null})");
    EXPECT_FALSE(nullDocument.document.has_value());
    EXPECT_FALSE(nullDocument.requiresAck.has_value());
    // A null document and a null requires_ack both vanish from the output, leaving only digest and
    // version in sorted order.
    EXPECT_EQ(JCS::canonicalString(nullDocument.toJSON()), R"({"digest":"ab","version":3})");

    auto acked = readRecord<ScopeBlock>(R"({"version":3,"digest":"ab","requires_ack":false})");
    EXPECT_EQ(acked.requiresAck, false);
    EXPECT_NE(acked, nullDocument);  // absent and false differ
    test::expectRoundTrip(acked);
}

TEST(ScopeBlock, DocumentMemberOrderDoesNotMatter) {
    auto a = readRecord<ScopeBlock>(R"({"version":1,"digest":"d","document":{"a":1,"b":[1,2]}})");
    auto b = readRecord<ScopeBlock>(R"({"document":{"b":[1,2],"a":1},"digest":"d","version":1})");
    // Blocks compare through the document's value, so documents whose members differ only in order
    // are equal.
    EXPECT_EQ(a, b);
}

TEST(ScopeBlock, ReaderRefusals) {
    EXPECT_EQ(readFailure<ScopeBlock>(R"({"digest":"d"})"), Kind::keyNotFound);
    EXPECT_EQ(readFailure<ScopeBlock>(R"({"version":null,"digest":"d"})"), Kind::valueNotFound);
    EXPECT_EQ(readFailure<ScopeBlock>(R"({"version":"1","digest":"d"})"), Kind::typeMismatch);
    EXPECT_EQ(readFailure<ScopeBlock>(R"({"version":1,"digest":5})"), Kind::typeMismatch);
    EXPECT_EQ(readFailure<ScopeBlock>(R"({"version":1,"digest":"d","requires_ack":"yes"})"), Kind::typeMismatch);
    // A fraction in the document is refused; only the DecodingError type is fixed here, not its
    // kind.
    EXPECT_THROW(readRecord<ScopeBlock>(R"({"version":1,"digest":"d","document":{"w":2.5}})"), DecodingError);
}

TEST(ScopeStateResponse, BlocksAreOptional) {
    auto empty = readRecord<ScopeStateResponse>("{}");
    EXPECT_FALSE(empty.effective.has_value());
    EXPECT_FALSE(empty.pending.has_value());
    // An empty response writes back as an empty object, with no effective or pending keys.
    EXPECT_EQ(JCS::canonicalString(empty.toJSON()), "{}");

    auto effectiveOnly = readRecord<ScopeStateResponse>(R"({"effective":{"version":1,"digest":"d"},"pending":null})");
    ASSERT_TRUE(effectiveOnly.effective.has_value());
    EXPECT_FALSE(effectiveOnly.pending.has_value());
    test::expectRoundTrip(effectiveOnly);

    auto both = readRecord<ScopeStateResponse>(
        std::string(R"({"effective":{"version":1,"digest":"d"},"pending":{"version":2,"digest":"e","document":)") +
        kDocument + R"(,"requires_ack":true}})");
    ASSERT_TRUE(both.pending.has_value());
    EXPECT_EQ(both.pending->version, 2);
    test::expectRoundTrip(both);

    // The fraction refusal also holds when the document is an array nested inside a pending block.
    EXPECT_THROW(readRecord<ScopeStateResponse>(R"({"pending":{"version":2,"digest":"e","document":[2.5]}})"),
                 DecodingError);
    EXPECT_EQ(readFailure<ScopeStateResponse>(R"({"effective":{"digest":"d"}})"), Kind::keyNotFound);
    // Errors inside a nested block surface with their own kind: a block missing version gives
    // keyNotFound, and an array in place of a block gives typeMismatch.
    EXPECT_EQ(readFailure<ScopeStateResponse>(R"({"effective":[]})"), Kind::typeMismatch);
}

TEST(ScopeBlock, DigestOfTheDocumentMatchesAnIndependentComputation) {
    auto block = readRecord<ScopeBlock>(std::string(R"({"version":3,"digest":"x","document":)") + kDocument + "}");
    // jsonDigest must equal the SHA-256 of python's sorted-key, whitespace-free dump of the same
    // text.
    EXPECT_EQ(CollectorDigest::jsonDigest(block.document->value), test::pythonJSONDigest(kDocument));
}

TEST(ScopeAckBody, CarriesFixedTagsAndTheDigestUnchanged) {
    // A scope digest of 64 upper-case characters checks that the body passes the digest on without
    // changing its case.
    const std::string upper(64, 'A');
    ScopeAckBody ack("dev-1", 3, upper, "2024-05-06T07:08:09.123Z");
    // The constructor fills in spec and kind itself, and encodeCanonical writes the members in
    // sorted key order.
    EXPECT_EQ(JCS::encodeCanonical(ack),
              R"({"acknowledged_at":"2024-05-06T07:08:09.123Z","device_id":"dev-1","kind":"scope_ack","scope_digest":")" +
                  upper + R"(","spec":"quintar-collector/1","version":3})");
    test::expectRoundTrip(ack);
    // Without acknowledged_at the reader refuses. With it, spec and kind values other than the
    // fixed tags are accepted rather than checked.
    EXPECT_EQ(readFailure<ScopeAckBody>(R"({"spec":"s","kind":"k","device_id":"d","version":1,"scope_digest":"x"})"),
              Kind::keyNotFound);
    auto other = readRecord<ScopeAckBody>(
        R"({"spec":"s","kind":"k","device_id":"d","version":1,"scope_digest":"x","acknowledged_at":"t"})");
    EXPECT_EQ(other.kind, "k");  // read as it stands
}

}  // namespace
}  // namespace orvo
