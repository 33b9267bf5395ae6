/*
 * Tests for the enrollment and key-rotation wire records: how request bodies take key fields from
 * a signer, how their canonical JSON and digests come out, and how response readers accept or
 * refuse input. FixedKeySigner stands in for a real signer and counts its calls, so tests can
 * prove that building a body reads the key but never signs. Response tests start from one full
 * text, kResponse, and vary it with withMember or a credential substitution. readRecord,
 * readFailure and expectRoundTrip come from the shared record-testing helpers, and Python snippets
 * give independent reference values.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

// A signer whose public key bytes the test chooses; it counts the questions it is asked.
class FixedKeySigner : public CollectorSigner {
public:
    FixedKeySigner(Bytes der, KeyProtection protection) : der_(std::move(der)), protection_(protection) {}
    Bytes publicKeyDER() const override {
        ++derCalls;
        return der_;
    }
    KeyProtection protection() const override {
        ++protectionCalls;
        return protection_;
    }
    Bytes sign(const Bytes&) const override {
        ++signCalls;
        return Bytes(64, 1);
    }
    // Mutable so the const overrides can count. Tests read these to check that building a body
    // asks for the key and the protection exactly once and never calls sign.
    mutable int derCalls = 0, protectionCalls = 0, signCalls = 0;

private:
    Bytes der_;
    KeyProtection protection_;
};

// Fixes every field except token, home and account, so each test varies only what it checks.
EnrollBody enrollBody(const CollectorSigner& signer, std::string_view token = "xzr_token-1",
                      std::optional<std::string> home = std::nullopt,
                      std::optional<std::string> account = std::nullopt) {
    return EnrollBody(token, signer, "macos", "15.1", "orvo-collector-mac/0.2.0", "Ann's MacBook",
                      "2024-05-06T07:08:09.123Z", std::move(home), std::move(account));
}

// The expected public_key_spki, "-_8", shows the body uses the URL-safe alphabet with the padding
// dropped, not the standard "+/8=".
TEST(EnrollBody, DerivesKeyFieldsFromTheSignerWithoutSigning) {
    // 0xFB 0xFF is "+/8=" in standard Base64.
    FixedKeySigner signer(Bytes{0xFB, 0xFF}, KeyProtection::secureEnclave);
    auto body = enrollBody(signer);
    EXPECT_EQ(signer.derCalls, 1);
    EXPECT_EQ(signer.protectionCalls, 1);
    EXPECT_EQ(signer.signCalls, 0);
    EXPECT_EQ(body.publicKeySpki, "-_8");
    EXPECT_EQ(body.spec, "quintar-collector/1");
    EXPECT_EQ(body.kind, "enroll");
    // Canonical output sorts the keys and writes an absent home and account_id as null rather than
    // leaving them out. The token shows up only as its SHA-256 hex.
    EXPECT_EQ(JCS::encodeCanonical(body),
              R"({"account_id":null,"device_label":"Ann's MacBook","enrollment_token_sha256":")" +
                  CollectorDigest::sha256Hex("xzr_token-1") +
                  R"(","home":null,"key_protection":"secure_enclave","kind":"enroll","os_version":"15.1","platform":"macos","public_key_spki":"-_8","requested_at":"2024-05-06T07:08:09.123Z","spec":"quintar-collector/1","tool":"orvo-collector-mac/0.2.0"})");
    test::expectRoundTrip(body);
}

TEST(EnrollBody, TokenIsHashedExactlyAsGiven) {
    FixedKeySigner signer(Bytes{1, 2, 3}, KeyProtection::software);
    // The tokens differ only by a trailing space, by case, or by non-ASCII UTF-8 bytes. Each must
    // hash over its raw bytes, with no trimming or case folding.
    const std::vector<std::string> tokens = {"xzr_abc", "xzr_abc ", "XZR_ABC", "xzr_\xC3\xA9t\xC3\xA9"};
    std::vector<std::string> digests;
    for (const auto& t : tokens) {
        auto body = enrollBody(signer, t);
        EXPECT_EQ(body.enrollmentTokenSha256,
                  test::python("import sys, hashlib; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", t));
        digests.push_back(body.enrollmentTokenSha256);
        // The token itself is never part of the body.
        EXPECT_EQ(JCS::encodeCanonical(body).find(t), std::string::npos);
    }
    // A trailing space and a case change must each give a different digest.
    EXPECT_NE(digests[0], digests[1]);
    EXPECT_NE(digests[0], digests[2]);
}

// Because home and account are written as null when absent, adding them always changes the JSON
// digest.
TEST(EnrollBody, HomeAndAccountAreAlwaysCoveredByTheDigest) {
    FixedKeySigner signer(Bytes{1, 2, 3}, KeyProtection::software);
    auto without = enrollBody(signer);
    auto with = enrollBody(signer, "xzr_token-1", "/Users/ann", "501");
    EXPECT_TRUE(without.toJSON().member("home")->isNull());
    EXPECT_TRUE(without.toJSON().member("account_id")->isNull());
    EXPECT_EQ(with.toJSON().member("home")->asString(), "/Users/ann");
    EXPECT_NE(CollectorDigest::jsonDigest(without), CollectorDigest::jsonDigest(with));
    test::expectRoundTrip(with);
    JSONValue v = with.toJSON();
    // Replacing key_protection with a value outside the known set must make the reader throw
    // instead of keeping the text.
    v.asObject().set("key_protection", "hardware");
    EXPECT_THROW(EnrollBody::fromJSON(v), DecodingError);
}

TEST(EnrollBody, SignedRequestVerifiesWithAnIndependentImplementation) {
    auto signer = SoftwareP256Signer::generate();
    auto body = enrollBody(signer, "xzr_abc", "/Users/ann", std::nullopt);
    // 91 bytes are 30 full 3-byte groups, giving 120 characters, plus one leftover byte, giving 2
    // unpadded characters: 122 in all.
    EXPECT_EQ(body.publicKeySpki.size(), 122u);  // 91 DER bytes
    EXPECT_EQ(body.publicKeySpki.find_first_of("=+/"), std::string::npos);
    // The signature binds the body through its digest and the enroll purpose. The script below
    // checks both parts without this library's code.
    SignedObject signed_ = CollectorSignature::sign(body, SigningPurpose::enroll, signer);
    // What the server does: decode the key from the body, recompute the digest
    // of the canonical body, check the ES256 signature over the signing input.
    std::string verdict = test::python(
        "import sys, json, hashlib, base64\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
        "o = json.load(sys.stdin)\n"
        "body = o['body']\n"
        "pad = lambda s: s + '=' * (-len(s) % 4)\n"
        "key = serialization.load_der_public_key(base64.urlsafe_b64decode(pad(body['public_key_spki'])))\n"
        "digest = hashlib.sha256(json.dumps(body, sort_keys=True, separators=(',', ':')).encode()).hexdigest()\n"
        "assert digest == o['digest'], 'digest'\n"
        "sig = base64.urlsafe_b64decode(pad(o['envelope']['signature']['value']))\n"
        "r, s = int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')\n"
        "msg = ('quintar-collector/1\\nenroll\\n' + digest).encode()\n"
        "key.verify(utils.encode_dss_signature(r, s), msg, ec.ECDSA(hashes.SHA256()))\n"
        "print('ok')\n",
        signed_.canonicalData());
    // The script raises on a digest or signature mismatch, so "ok" prints only if both checks
    // pass.
    EXPECT_EQ(verdict, "ok");
}

// Carries every required member plus one unknown member. The reader must ignore that member, and
// writing back must drop it.
const char* kResponse = R"({
  "device_id": "dev-1", "credential": "cred-secret", "key_id": "k1",
  "holding": {"kind": "legal_hold", "case_id": "c-1"},
  "scope": {"version": 1, "digest": "d", "document": {"version": 1}},
  "exclusions_version": "quintar-exclusions/1",
  "limits": {"max_manifest_entries": 1000, "max_manifest_bytes": 8388608, "max_object_bytes": 5368709120,
             "t1_max_bytes": 1048576, "t2_max_bytes": 104857600},
  "unknown_member": [1, 2, 3]
})";

std::string withMember(const std::string& member) {
    std::string text = kResponse;
    // Inserts just before the final closing brace, so the new member follows "unknown_member" as
    // the object's last member.
    text.insert(text.rfind('}'), ", " + member);
    return text;
}

TEST(EnrollResponse, RequiredMembersOnlyReadWithOptionalsAbsent) {
    auto r = readRecord<EnrollResponse>(kResponse);
    EXPECT_EQ(r.deviceId, "dev-1");
    EXPECT_EQ(r.credential.reveal(), "cred-secret");
    EXPECT_EQ(r.holding.caseId, "c-1");
    EXPECT_EQ(r.limits.maxObjectBytes, 5368709120);
    // None of the optional members appear in kResponse, so each must read as absent.
    EXPECT_FALSE(r.policy || r.serverKeys || r.minSpec || r.heartbeatIntervalS || r.auditId);
    // Written back, absent optionals are left out, not null.
    const JSONValue written = r.toJSON();
    const JSONObject& o = written.asObject();
    for (const char* key : {"policy", "server_keys", "min_spec", "heartbeat_interval_s", "audit_id", "unknown_member"})
        EXPECT_FALSE(o.contains(key)) << key;
    test::expectRoundTrip(r);
}

TEST(EnrollResponse, OptionalMembers) {
    // An explicit null reads the same as an absent member. An empty array is kept as present but
    // empty, and is written back as an empty array.
    EXPECT_FALSE(readRecord<EnrollResponse>(withMember(R"("server_keys": null)")).serverKeys.has_value());
    auto empty = readRecord<EnrollResponse>(withMember(R"("server_keys": [])"));
    ASSERT_TRUE(empty.serverKeys.has_value());
    EXPECT_TRUE(empty.serverKeys->empty());
    EXPECT_TRUE(empty.toJSON().member("server_keys")->asArray().empty());

    auto full = readRecord<EnrollResponse>(withMember(
        R"("policy": {"tiers": ["T1"], "max": 15}, "server_keys": [{"key_id": "s1", "alg": "ES256", "public_key_spki": "AAA", "purposes": ["live-query", "prioritise"], "not_after": "2030-01-01T00:00:00Z"}], "min_spec": "quintar-collector/1", "heartbeat_interval_s": 300, "audit_id": "a-1")"));
    ASSERT_TRUE(full.policy.has_value());
    // Policy is kept as raw JSON, so tests compare its members as JSONValue.
    EXPECT_EQ(*full.policy->member("max"), JSONValue(15));
    ASSERT_EQ(full.serverKeys->size(), 1u);
    EXPECT_EQ((*full.serverKeys)[0].purposes, (std::vector<std::string>{"live-query", "prioritise"}));
    EXPECT_EQ(full.heartbeatIntervalS, 300);
    test::expectRoundTrip(full);
}

TEST(EnrollResponse, ReaderRefusals) {
    // Swaps the quoted credential string for any other JSON text, so each case tests the
    // credential's type alone.
    const auto withCredential = [](const std::string& value) {
        std::string text = kResponse;
        const std::string member = "\"cred-secret\"";
        return text.replace(text.find(member), member.size(), value);
    };
    struct Case {
        std::string text;
        std::optional<Kind> failure;
    };
    // Each case names the error kind readFailure must report: a fractional number inside policy, a
    // string count, a server key missing purposes, a non-string purpose, an object where an array
    // belongs, missing required members, a wrong-typed or null credential, and a top-level array.
    const std::vector<Case> cases = {
        {withMember(R"("policy": {"ratio": 1.5})"), Kind::dataCorrupted},
        {withMember(R"("heartbeat_interval_s": "300")"), Kind::typeMismatch},
        {withMember(R"("server_keys": [{"key_id": "s1", "alg": "ES256", "public_key_spki": "A"}])"), Kind::keyNotFound},
        {withMember(R"("server_keys": [{"key_id": "s1", "alg": "ES256", "public_key_spki": "A", "purposes": [1]}])"),
         Kind::typeMismatch},
        {withMember(R"("server_keys": {})"), Kind::typeMismatch},
        {R"({"device_id":"d","key_id":"k"})", Kind::keyNotFound},
        {withCredential("5"), Kind::typeMismatch},
        {withCredential("[\"cred-secret\"]"), Kind::typeMismatch},
        {withCredential("null"), Kind::valueNotFound},
        {"[]", Kind::typeMismatch},
    };
    for (const auto& c : cases) EXPECT_EQ(readFailure<EnrollResponse>(c.text), c.failure) << c.text;

    // Faults nested inside limits and scope must also make fromJSON throw, not only faults at the
    // top level.
    JSONValue v = readResponseJSON(kResponse);
    v.asObject().find("limits")->asObject().erase("t2_max_bytes");
    EXPECT_THROW(EnrollResponse::fromJSON(v), DecodingError);
    v = readResponseJSON(kResponse);
    v.asObject().find("scope")->asObject().set("version", JSONValue());
    EXPECT_THROW(EnrollResponse::fromJSON(v), DecodingError);
}

TEST(ServerKey, NotAfterIsLeftOutWhenAbsent) {
    auto key = readRecord<ServerKey>(R"({"key_id":"s1","alg":"ES256","public_key_spki":"AAA","purposes":[]})");
    EXPECT_FALSE(key.notAfter.has_value());
    // Canonical output sorts the keys and leaves out an absent not_after entirely instead of
    // writing null.
    EXPECT_EQ(JCS::canonicalString(key.toJSON()), R"({"alg":"ES256","key_id":"s1","public_key_spki":"AAA","purposes":[]})");
    test::expectRoundTrip(key);
}

TEST(RotateBody, CarriesTheNewKeyAndFixedTags) {
    // The expected "----" again shows the URL-safe alphabet: each standard '+' becomes '-'.
    FixedKeySigner next(Bytes{0xFB, 0xEF, 0xBE}, KeyProtection::software);  // "++++" in standard Base64
    RotateBody body("dev-1", next, "2024-05-06T07:08:09Z");
    // Building the body only reads the new signer's key and never signs with it.
    EXPECT_EQ(next.signCalls, 0);
    EXPECT_EQ(JCS::encodeCanonical(body),
              R"({"device_id":"dev-1","kind":"rotate","public_key_spki":"----","requested_at":"2024-05-06T07:08:09Z","spec":"quintar-collector/1"})");
    test::expectRoundTrip(body);
}

TEST(RotateResponse, OptionalMembers) {
    auto r = readRecord<RotateResponse>(R"({"credential":"c2","key_id":"k2"})");
    EXPECT_FALSE(r.graceUntil.has_value());
    EXPECT_FALSE(r.auditId.has_value());
    EXPECT_EQ(JCS::canonicalString(r.toJSON()), R"({"credential":"c2","key_id":"k2"})");
    // A fully filled response with grace_until and audit_id must survive writing and reading back
    // unchanged.
    test::expectRoundTrip(RotateResponse{SecretText("c2"), "k2", "2024-05-07T00:00:00Z", "a-2"});
    EXPECT_EQ(readFailure<RotateResponse>(R"({"credential":"c2"})"), Kind::keyNotFound);
    EXPECT_EQ(readFailure<RotateResponse>(R"({"credential":7,"key_id":"k2"})"), Kind::typeMismatch);
    EXPECT_EQ(r.credential.reveal(), "c2");
    // When grace_until is present, it must be a string.
    EXPECT_EQ(readFailure<RotateResponse>(R"({"credential":"c2","key_id":"k2","grace_until":1})"), Kind::typeMismatch);
}

}  // namespace
}  // namespace orvo
