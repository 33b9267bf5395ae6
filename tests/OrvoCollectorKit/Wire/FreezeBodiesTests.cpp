/*
 * Tests for the freeze wire records: withheld-entry reason texts, how FreezeRequestBody orders its
 * withheld list and writes canonical JSON, and how FreezeResult and its snapshots read their
 * minimal and full forms. The constructor sorts withheld entries, but the reader keeps whatever
 * order it is given, so the two paths are tested apart. Golden digests are checked against
 * Python's hashlib and the shared digest helper.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/FreezeBodies.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;
using Reason = WithheldEntry::Reason;

// Projects entries onto their ids so a test can compare order with a single vector.
std::vector<std::string> ids(const std::vector<WithheldEntry>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.entryId);
    return out;
}

// Every known reason must convert to text and back. Unknown text gives nullopt, which the entry
// reader reports as corrupted data.
TEST(WithheldEntry, ReasonTexts) {
    for (Reason r : {Reason::unstable, Reason::transfer_failed, Reason::source_changed_before_transfer})
        EXPECT_EQ(withheldReasonFromText(text(r)), r);
    EXPECT_EQ(text(Reason::source_changed_before_transfer), "source_changed_before_transfer");
    EXPECT_EQ(withheldReasonFromText("dataless"), std::nullopt);
    EXPECT_EQ(readFailure<WithheldEntry>(R"({"entry_id":"a","reason":"dataless"})"), Kind::dataCorrupted);
    EXPECT_EQ(readFailure<WithheldEntry>(R"({"entry_id":"a"})"), Kind::keyNotFound);
}

TEST(FreezeRequestBody, ConstructorSortsWithheldByUTF8BytesStably) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> stored;
    };
    // Byte order puts a prefix before its longer string ("a" before "ab"). It also puts "Z" (0x5A)
    // before "z" (0x7A), both before the 0xC3 lead byte of the accented letter.
    const std::vector<Case> cases = {
        {{"b", "a", "ab"}, {"a", "ab", "b"}},
        {{"\xC3\xA9", "z", "Z"}, {"Z", "z", "\xC3\xA9"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<WithheldEntry> ws;
        for (const auto& id : c.given) ws.push_back({id, Reason::unstable});
        FreezeRequestBody body("dev", "walk", {}, std::nullopt, std::string(CollectorDigest::emptySHA256), ws);
        EXPECT_EQ(ids(body.withheld), c.stored);
    }
    // The two "x" entries tie on id, so a stable sort keeps them in their given order:
    // transfer_failed, then unstable, after "a".
    FreezeRequestBody same("dev", "walk", {}, std::nullopt, "",
                           {{"x", Reason::transfer_failed}, {"a", Reason::unstable}, {"x", Reason::unstable}});
    EXPECT_EQ(same.withheld[1].reason, Reason::transfer_failed);
    EXPECT_EQ(same.withheld[2].reason, Reason::unstable);
}

TEST(FreezeRequestBody, GoldenTextAndDigest) {
    std::vector<std::pair<std::string, std::string>> members = {{"e2", std::string(64, '2')},
                                                                {"e1", std::string(64, '1')}};
    // The reference shows the members digest sorts by id, so e1 comes before e2 although e2 was
    // given first. It joins each pair as id:hash with '|' between pairs, then takes the SHA-256
    // hex.
    const std::string membersDigest = CollectorDigest::membersDigest(members);
    EXPECT_EQ(membersDigest,
              test::python("import hashlib; print(hashlib.sha256(('e1:' + '1'*64 + '|e2:' + '2'*64).encode()).hexdigest())"));
    FreezeRequestBody body("dev-1", "walk-1", {"m-1", "m-2"}, std::nullopt, membersDigest,
                           {{"e9", Reason::source_changed_before_transfer}, {"e3", Reason::unstable}});
    const std::string canonical = JCS::encodeCanonical(body);
    EXPECT_EQ(canonical,
              R"({"command_id":null,"device_id":"dev-1","kind":"freeze_request","manifest_ids":["m-1","m-2"],"members_digest":")" +
                  membersDigest +
                  R"(","spec":"quintar-collector/1","walk_id":"walk-1","withheld":[{"entry_id":"e3","reason":"unstable"},{"entry_id":"e9","reason":"source_changed_before_transfer"}]})");
    // The library's JSON digest must equal a digest Python computes over the same canonical text.
    EXPECT_EQ(CollectorDigest::jsonDigest(body), test::pythonJSONDigest(canonical));
    test::expectRoundTrip(body);

    // Without the key, the command id reads as absent as well.
    JSONValue v = body.toJSON();
    v.asObject().erase("command_id");
    EXPECT_FALSE(FreezeRequestBody::fromJSON(v).commandId.has_value());
    FreezeRequestBody answering("dev-1", "walk-1", {}, "cmd-1", membersDigest, {});
    EXPECT_EQ(answering.toJSON().member("command_id")->asString(), "cmd-1");
    EXPECT_TRUE(answering.toJSON().member("withheld")->asArray().empty());
}

TEST(FreezeRequestBody, ReaderKeepsWhatItReads) {
    // The reader neither re-sorts withheld nor checks spec or kind, so "other" and the order b, a
    // are kept as read.
    auto body = readRecord<FreezeRequestBody>(
        R"({"spec":"other","kind":"k","device_id":"d","walk_id":"w","manifest_ids":[],"members_digest":"m",
            "withheld":[{"entry_id":"b","reason":"unstable"},{"entry_id":"a","reason":"transfer_failed"}]})");
    EXPECT_EQ(body.spec, "other");
    EXPECT_EQ(ids(body.withheld), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(readFailure<FreezeRequestBody>(
                  R"({"spec":"s","kind":"k","device_id":"d","walk_id":"w","manifest_ids":[],"members_digest":"m","withheld":[{"entry_id":"b","reason":"lost"}]})"),
              Kind::dataCorrupted);
    // With manifest_ids missing, reading must fail with keyNotFound.
    EXPECT_EQ(readFailure<FreezeRequestBody>(
                  R"({"spec":"s","kind":"k","device_id":"d","walk_id":"w","members_digest":"m","withheld":[]})"),
              Kind::keyNotFound);
}

TEST(FreezeResult, MinimalAndFullForms) {
    auto minimal = readRecord<FreezeResult>(R"({"freeze_request_id":"f","walk_id":"w","status":"pending"})");
    FreezeResult expected;
    expected.freezeRequestId = "f";
    expected.walkId = "w";
    expected.status = "pending";
    // Fields left out of the text must equal a default-constructed FreezeResult's, and writing
    // must leave them out again.
    EXPECT_EQ(minimal, expected);
    EXPECT_EQ(JCS::canonicalString(minimal.toJSON()), R"({"freeze_request_id":"f","status":"pending","walk_id":"w"})");

    auto full = readRecord<FreezeResult>(R"({"freeze_request_id":"f","walk_id":"w","status":"frozen",
        "confirmed_by":"attorney-1","members_digest":"md","batches_committed":2,"batch_count":2,
        "snapshots":[{"snapshot_id":"s1","batch":1,"batch_count":2,"member_count":10,"population_sha256":"p","members_sha256":"m","audit_id":"a"},
                     {"snapshot_id":"s2","batch":2,"batch_count":2,"member_count":3,"population_sha256":"p","members_sha256":"m2"}],
        "not_frozen":{"unstable":1,"transfer_failed":0},"out_of_scope":4,"claim":"c"})");
    ASSERT_TRUE(full.snapshots.has_value());
    EXPECT_FALSE((*full.snapshots)[1].auditId.has_value());
    EXPECT_EQ(full.notFrozen->at("unstable"), 1);
    test::expectRoundTrip(full);

    // A snapshot without member_count must be refused. audit_id is the only optional snapshot
    // member shown.
    EXPECT_EQ(readFailure<FreezeResult::Snapshot>(
                  R"({"snapshot_id":"s","batch":1,"batch_count":1,"population_sha256":"p","members_sha256":"m"})"),
              Kind::keyNotFound);
    // not_frozen maps names to numbers, so a string value is a type mismatch.
    EXPECT_EQ(readFailure<FreezeResult>(R"({"freeze_request_id":"f","walk_id":"w","status":"s","not_frozen":{"x":"1"}})"),
              Kind::typeMismatch);
    // A status record with no status member must be refused.
    EXPECT_EQ(readFailure<FreezeRequestStatus>(R"({"freeze_request_id":"f","walk_id":"w"})"), Kind::keyNotFound);
}

}  // namespace
}  // namespace orvo
