/*
 * Tests ES256 signing of collector objects end to end. It covers a software P-256 signer made from
 * a fixed test key or generated fresh, the signing input built from a purpose and a JSON digest,
 * the signed envelope's wire shape, and what verify accepts and refuses. Where python3 is
 * installed, a peer script signs and verifies the same objects so both sides are checked against
 * each other. The helpers build keys from hex, swap the raw 64-byte signature inside an envelope,
 * and replace s by n − s so both forms of a signature are exercised.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SecureEnclaveP256Signer.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/FakeSecureEnclave.h"
#include "tests/support/TestSupport.h"

using namespace orvo;

namespace {

// RFC 6979 appendix A.2.5: the P-256 test key.
const char* kRFCPrivateHex = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* kRFCPublicX = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char* kRFCPublicY = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// Group order n of P-256 as big-endian hex. negateS subtracts s from it, and a private key equal
// to it must be refused.
const char* kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Reads two hex digits per byte; a trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A signer over the fixed test private key, so its key id and public key are the same on every
// run.
SoftwareP256Signer rfcSigner() { return SoftwareP256Signer(SecretBytes(fromHex(kRFCPrivateHex))); }

// Runs the Python peer on a batch of requests; one answer per request.
std::vector<JSONValue> runPeer(const std::vector<JSONValue>& requests) {
    // Each request goes to the peer as one line of canonical JSON on standard input. The peer
    // answers with one JSON line per request, in order, and a count mismatch fails the test.
    std::string input;
    for (const auto& r : requests) input += JCS::canonicalString(r) + "\n";
    auto result = test::runProcess({"/usr/bin/python3", (test::peersDir() / "p256_peer.py").string()}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<JSONValue> answers;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) answers.push_back(readResponseJSON(line));
    EXPECT_EQ(answers.size(), requests.size());
    return answers;
}

// Peer tests are skipped through ORVO_REQUIRE_PEER when this interpreter path is missing.
bool havePeer() { return test::commandExists("/usr/bin/python3"); }

// The body exercises canonical escaping with a tab, quotes and a two-byte UTF-8 character in one
// string, plus a negative number, null and a boolean. n changes the sequence, so each call gives a
// different digest.
JSONValue sampleBody(int n) {
    return JSONObject{{"kind", "manifest"},
                      {"sequence", n},
                      {"entries", JSONValue::Array{JSONObject{{"path", "Documents/a\tb \"q\" \xC3\xA9"}, {"size", -7}}}},
                      {"note", nullptr},
                      {"ok", true}};
}

// The envelope's signature value with its raw bytes replaced.
SignedObject withRawSignature(SignedObject o, const Bytes& raw) {
    // The object is taken by value, so the caller's envelope keeps its genuine signature. The
    // block is copied out, its value replaced and the block set back.
    JSONObject block = o.envelope.find("signature")->asObject();
    block.set("value", Base64URL::encode(raw));
    o.envelope.set("signature", JSONValue(block));
    return o;
}

// These are the decoded 64 bytes of the value; the tests treat bytes 0–31 as r and bytes 32–63 as
// s.
Bytes rawSignature(const SignedObject& o) { return *Base64URL::decode(o.signatureBlock()->value); }

// n - s, big-endian.
Bytes negateS(const Bytes& raw) {
    Bytes n = fromHex(kOrderHex), out = raw;
    int borrow = 0;
    // Subtracts byte by byte from the least significant end, index 31, carrying a borrow, while r
    // in the first 32 bytes is copied unchanged. When a byte of s plus the borrow exceeds n's
    // byte, d is negative, 256 is added back and the borrow moves to the next byte up.
    for (int i = 31; i >= 0; --i) {
        int d = int(n[i]) - int(raw[32 + i]) - borrow;
        borrow = d < 0;
        out[32 + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

}  // namespace

TEST(SoftwareP256Signer, RFC6979KeyGivesTheKeyIdAndPublicKeyThePeerComputes) {
    SoftwareP256Signer signer = rfcSigner();
    // The 91-byte DER key ends in a 65-byte uncompressed point: from byte 26 on it is 04 followed
    // by the 32-byte X and Y, and 26 + 65 = 91.
    Bytes der = signer.publicKeyDER();
    ASSERT_EQ(der.size(), 91u);
    EXPECT_EQ(CollectorDigest::hex(std::span(der).subspan(26)), std::string("04") + kRFCPublicX + kRFCPublicY);
    EXPECT_EQ(signer.protection(), KeyProtection::software);
    EXPECT_EQ(signer.rawRepresentation(), SecretBytes(fromHex(kRFCPrivateHex)));
    // 91 bytes make 30 full groups, giving 120 characters, and 1 leftover byte, giving 2 more;
    // that is 122 unpadded Base64URL characters.
    EXPECT_EQ(Base64URL::encode(der).size(), 122u);
    // Everything below needs the peer; the local checks above run even without it.
    ORVO_REQUIRE_PEER(havePeer(), "python3 is not installed");
    auto answers = runPeer({JSONObject{{"op", "keyinfo"}, {"private_hex", kRFCPrivateHex}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(CollectorDigest::hex(der), answers[0].member("der_hex")->asString());
    // The key id must match the one the peer computes from the same private key.
    EXPECT_EQ(signer.keyID(), answers[0].member("key_id")->asString());
    EXPECT_EQ(Base64URL::encode(der), answers[0].member("spki_b64url")->asString());
}

TEST(SoftwareP256Signer, RefusesInvalidKeysAndMakesFreshOnes) {
    Bytes zero(32, 0), order = fromHex(kOrderHex), ones(32, 0xFF), short31(31, 1);
    // Zero, n itself, all-0xFF (above n) and lengths of 31 and 0 bytes must each be refused with
    // invalidKey.
    for (const Bytes& bad : {zero, order, ones, short31, Bytes{}}) {
        try {
            SoftwareP256Signer s{SecretBytes(bad)};
            ADD_FAILURE() << "accepted a bad key";
        } catch (const SignerError& e) {
            EXPECT_EQ(e.code(), SignerError::Code::invalidKey);
        }
    }
    // n − 1 is the largest valid scalar and must be accepted. n's last byte is nonzero, so
    // decrementing it needs no borrow.
    Bytes nMinus1 = order;
    nMinus1[31] -= 1;
    EXPECT_NO_THROW(SoftwareP256Signer{SecretBytes(nMinus1)});

    // Two generated keys differ. A signer rebuilt from one key's 32 raw bytes has the same public
    // key, so the original key verifies what the rebuilt copy signs.
    SoftwareP256Signer a = SoftwareP256Signer::generate();
    SoftwareP256Signer b = SoftwareP256Signer::generate();
    EXPECT_NE(a.keyID(), b.keyID());
    EXPECT_EQ(a.rawRepresentation().size(), 32u);
    SoftwareP256Signer again(a.rawRepresentation());
    EXPECT_EQ(again.publicKeyDER(), a.publicKeyDER());
    SignedObject o = CollectorSignature::sign(sampleBody(1), SigningPurpose::enroll, again);
    EXPECT_TRUE(o.verify(a.publicKeyDER(), SigningPurpose::enroll));
}

TEST(CollectorSignature, SigningInputBindsDomainPurposeAndDigest) {
    std::string digest(64, 'a');
    Bytes input = CollectorSignature::signingInput(SigningPurpose::manifest, digest);
    // The domain line is 20 bytes, "manifest\n" is 9 and the digest is 64 characters, giving 93.
    // The parts are joined by line feeds, with none after the digest.
    EXPECT_EQ(input.size(), 93u);
    EXPECT_EQ(toString(input), "quintar-collector/1\nmanifest\n" + digest);
    // The purpose appears as its wire text, scope-ack, and the digest argument is used as given,
    // with no length or hex check.
    EXPECT_EQ(toString(CollectorSignature::signingInput(SigningPurpose::scopeAck, "d")), "quintar-collector/1\nscope-ack\nd");
}

TEST(CollectorSignature, SignedObjectHasTheWireShape) {
    SoftwareP256Signer signer = rfcSigner();
    // extra adds its members to the envelope, but the generated_at in it is replaced by the time
    // passed to sign.
    JSONObject extra{{"device_id", "dev"}, {"generated_at", "overridden"}};
    SignedObject o = CollectorSignature::sign(sampleBody(3), SigningPurpose::manifest, signer, "2024-01-02T03:04:05Z", extra);
    EXPECT_EQ(o.digest, CollectorDigest::jsonDigest(sampleBody(3)));
    EXPECT_EQ(o.envelope.find("generated_at")->asString(), "2024-01-02T03:04:05Z");
    EXPECT_EQ(o.envelope.find("device_id")->asString(), "dev");
    auto block = o.signatureBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->alg, "ES256");
    EXPECT_EQ(block->keyId, signer.keyID());
    // 64 raw bytes make 21 full groups, giving 84 characters, and one leftover byte, giving 2
    // more; that is 86 unpadded characters.
    EXPECT_EQ(block->value.size(), 86u);
    // canonicalData parsed again must equal jsonValue, and both parse and fromJSON must rebuild an
    // equal object.
    JSONValue wire = JCS::parse(o.canonicalData());
    EXPECT_EQ(wire, o.jsonValue());
    EXPECT_EQ(SignedObject::parse(wire), o);
    EXPECT_EQ(SignedObject::fromJSON(wire), o);
    // Without a time, the current one is used.
    SignedObject now = CollectorSignature::sign(sampleBody(3), SigningPurpose::manifest, signer);
    EXPECT_EQ(now.envelope.find("generated_at")->asString().back(), 'Z');
}

TEST(CollectorSignature, MemberOrderDoesNotChangeDigestOrSigningInput) {
    // Members are sorted at every level before hashing while array order is kept, so both texts
    // give one digest and one signing input.
    JSONValue a = JCS::parse(R"({"b":1,"a":[1,2],"c":{"y":1,"x":2}})");
    JSONValue b = JCS::parse(R"({"c":{"x":2,"y":1},"a":[1,2],"b":1})");
    EXPECT_EQ(CollectorDigest::jsonDigest(a), CollectorDigest::jsonDigest(b));
    EXPECT_EQ(CollectorSignature::signingInput(SigningPurpose::freeze, CollectorDigest::jsonDigest(a)),
              CollectorSignature::signingInput(SigningPurpose::freeze, CollectorDigest::jsonDigest(b)));
}

TEST(CollectorSignature, VerificationAcceptsOnlyTheGenuineObject) {
    SoftwareP256Signer signer = rfcSigner();
    SoftwareP256Signer other = SoftwareP256Signer::generate();
    Bytes der = signer.publicKeyDER();
    SignedObject good = CollectorSignature::sign(sampleBody(9), SigningPurpose::manifest, signer, "2024-01-01T00:00:00Z");
    // Every case below starts from a copy of this genuine object, so no case affects another.
    ASSERT_TRUE(good.verify(der, SigningPurpose::manifest));

    // edit copies good, applies one change and returns the copy; setBlock rewrites one member of
    // the signature block the same way.
    auto edit = [&](auto change) {
        SignedObject o = good;
        change(o);
        return o;
    };
    auto setBlock = [](SignedObject& o, const char* key, std::string value) {
        JSONObject block = o.envelope.find("signature")->asObject();
        block.set(key, value);
        o.envelope.set("signature", JSONValue(block));
    };
    // These are malformed raw signatures: r all zero, s all zero, s set to n, one byte short and
    // one byte extra.
    Bytes raw = rawSignature(good);
    Bytes r0 = raw, s0 = raw, sN = raw;
    std::fill(r0.begin(), r0.begin() + 32, 0);
    std::fill(s0.begin() + 32, s0.end(), 0);
    Bytes n = fromHex(kOrderHex);
    std::copy(n.begin(), n.end(), sN.begin() + 32);
    Bytes b63(raw.begin(), raw.end() - 1), b65 = raw;
    b65.push_back(0);

    struct Case {
        const char* name;
        SignedObject object;
        Bytes key;
        SigningPurpose purpose;
        bool expected;
    };
    // Envelope members other than the signature are not signed, so changing generated_at or adding
    // a member still verifies, and both s and n − s verify. Each of these is expected to fail: a
    // wrong purpose or key, changed digest text or body, lower-case alg, a foreign key id, a
    // missing block, a padded value, a wrong length, r or s out of range, or a key that is not
    // DER.
    const Case cases[] = {
        {"genuine", good, der, SigningPurpose::manifest, true},
        {"generated_at changed", edit([](SignedObject& o) { o.envelope.set("generated_at", "1999-01-01T00:00:00Z"); }), der,
         SigningPurpose::manifest, true},
        {"envelope member added", edit([](SignedObject& o) { o.envelope.set("extra", 1); }), der, SigningPurpose::manifest, true},
        {"other half of s", withRawSignature(good, negateS(raw)), der, SigningPurpose::manifest, true},
        {"other purpose", good, der, SigningPurpose::freeze, false},
        {"other key", good, other.publicKeyDER(), SigningPurpose::manifest, false},
        {"digest upper case", edit([](SignedObject& o) {
             // Only the letters' case changes, and verify is still expected to fail, so the digest
             // text must match exactly.
             for (char& c : o.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         der, SigningPurpose::manifest, false},
        {"body changed", edit([](SignedObject& o) { o.body.asObject().set("sequence", 10); }), der, SigningPurpose::manifest, false},
        {"alg lower case", edit([&](SignedObject& o) { setBlock(o, "alg", "es256"); }), der, SigningPurpose::manifest, false},
        {"foreign key id", edit([&](SignedObject& o) { setBlock(o, "key_id", other.keyID()); }), der, SigningPurpose::manifest,
         false},
        {"no signature block", edit([](SignedObject& o) { o.envelope.erase("signature"); }), der, SigningPurpose::manifest, false},
        {"value ends in =", edit([&](SignedObject& o) { setBlock(o, "value", o.signatureBlock()->value + "="); }), der,
         SigningPurpose::manifest, false},
        {"value of 63 bytes", withRawSignature(good, b63), der, SigningPurpose::manifest, false},
        {"value of 65 bytes", withRawSignature(good, b65), der, SigningPurpose::manifest, false},
        {"r zero", withRawSignature(good, r0), der, SigningPurpose::manifest, false},
        {"s zero", withRawSignature(good, s0), der, SigningPurpose::manifest, false},
        {"s equal to n", withRawSignature(good, sN), der, SigningPurpose::manifest, false},
        {"key not DER", good, Bytes{1, 2, 3}, SigningPurpose::manifest, false},
        {"empty key", good, Bytes{}, SigningPurpose::manifest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object.verify(c.key, c.purpose), c.expected);
    }
}

TEST(CollectorSignature, AFailingSignerFailsSigning) {
    // A signer whose sign throws: the SignerError must reach the caller of
    // CollectorSignature::sign.
    struct BrokenSigner : CollectorSigner {
        Bytes publicKeyDER() const override { return Bytes(91, 1); }
        KeyProtection protection() const override { return KeyProtection::software; }
        Bytes sign(const Bytes&) const override { throw SignerError(SignerError::Code::signingFailed, "gone"); }
    };
    EXPECT_THROW(CollectorSignature::sign(sampleBody(1), SigningPurpose::rotate, BrokenSigner{}), SignerError);
    // A signature of 63 bytes instead of 64 must also make sign throw SignerError.
    struct ShortSigner : BrokenSigner {
        Bytes sign(const Bytes&) const override { return Bytes(63, 1); }
    };
    EXPECT_THROW(CollectorSignature::sign(sampleBody(1), SigningPurpose::rotate, ShortSigner{}), SignerError);
}

TEST(CollectorSignature, RecordsAreSignedThroughTheStrictRules) {
    struct Record {
        std::int64_t n;
        // Any type with toJSON can be signed, and the stored body is its JSON.
        JSONValue toJSON() const { return JSONObject{{"n", n}}; }
    };
    SoftwareP256Signer signer = rfcSigner();
    SignedObject o = CollectorSignature::sign(Record{1}, SigningPurpose::pauseState, signer, "2024-01-01T00:00:00Z");
    EXPECT_EQ(o.body, JCS::parse(R"({"n":1})"));
    EXPECT_TRUE(o.verify(signer.publicKeyDER(), SigningPurpose::pauseState));
    // A number one past maxSafeInteger makes sign throw JCSError instead of producing a signature.
    EXPECT_THROW(CollectorSignature::sign(Record{JCS::maxSafeInteger + 1}, SigningPurpose::pauseState, signer), JCSError);
}

TEST(CollectorSignaturePeer, PythonVerifiesWhatWeSign) {
    ORVO_REQUIRE_PEER(havePeer(), "python3 is not installed");
    SoftwareP256Signer rfc = rfcSigner();
    SoftwareP256Signer fresh = SoftwareP256Signer::generate();
    std::vector<JSONValue> requests;
    std::vector<bool> expected;
    int i = 0;
    // Purposes alternate between the fixed key (even i) and a fresh key (odd i). Each object is
    // sent twice: once for its own purpose, expected true, and once for the next purpose in the
    // list, wrapping round at the end, expected false.
    for (SigningPurpose p : allSigningPurposes()) {
        const SoftwareP256Signer& signer = (i % 2) ? fresh : rfc;
        SignedObject o = CollectorSignature::sign(sampleBody(i), p, signer, "2024-05-06T07:08:09.5Z");
        std::string der = CollectorDigest::hex(signer.publicKeyDER());
        requests.push_back(JSONObject{{"op", "verify_object"}, {"object", o.canonicalData()}, {"der_hex", der}, {"purpose", text(p)}});
        expected.push_back(true);
        // The same object presented for another purpose must fail there too.
        SigningPurpose wrong = allSigningPurposes()[(static_cast<std::size_t>(i) + 1) % allSigningPurposes().size()];
        requests.push_back(
            JSONObject{{"op", "verify_object"}, {"object", o.canonicalData()}, {"der_hex", der}, {"purpose", text(wrong)}});
        expected.push_back(false);
        ++i;
    }
    auto answers = runPeer(requests);
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t k = 0; k < answers.size(); ++k) {
        SCOPED_TRACE(k);
        // When an answer disagrees, the peer's reason is printed with the failure.
        EXPECT_EQ(answers[k].member("ok")->asBool(), expected[k]) << answers[k].member("reason")->asString();
    }
}

TEST(CollectorSignaturePeer, WeVerifyWhatPythonSigns) {
    ORVO_REQUIRE_PEER(havePeer(), "python3 is not installed");
    const char* otherKey = "0F56DB78CA460B055C500064824BED999A25AAF48EBB519AC201537B85479813";
    std::vector<JSONValue> requests;
    // Ten sign requests use one purpose each, alternating the fixed key and otherKey. A final
    // keyinfo request supplies otherKey's DER, which is read from answers.back().
    for (int i = 0; i < 10; ++i) {
        requests.push_back(JSONObject{{"op", "sign_object"},
                                      {"private_hex", i % 2 ? otherKey : kRFCPrivateHex},
                                      {"purpose", text(allSigningPurposes()[static_cast<std::size_t>(i)])},
                                      {"body", sampleBody(i)},
                                      {"generated_at", "2024-05-06T07:08:09Z"}});
    }
    requests.push_back(JSONObject{{"op", "keyinfo"}, {"private_hex", otherKey}});
    auto answers = runPeer(requests);
    ASSERT_EQ(answers.size(), requests.size());
    Bytes rfcDER = rfcSigner().publicKeyDER();
    Bytes otherDER = fromHex(answers.back().member("der_hex")->asString());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // The peer returns each signed object as canonical JSON text, which is parsed to JSON and
        // then to a SignedObject.
        auto o = SignedObject::parse(JCS::parse(answers[static_cast<std::size_t>(i)].member("object")->asString()));
        ASSERT_TRUE(o);
        const Bytes& der = i % 2 ? otherDER : rfcDER;
        SigningPurpose p = allSigningPurposes()[static_cast<std::size_t>(i)];
        EXPECT_TRUE(o->verify(der, p));
        // verifySignature checks the value alone against the purpose, key and digest, without the
        // envelope.
        EXPECT_TRUE(CollectorSignature::verifySignature(o->signatureBlock()->value, der, p, o->digest));
        // Both forms of s pass, whichever the peer produced.
        EXPECT_TRUE(withRawSignature(*o, negateS(rawSignature(*o))).verify(der, p));
        // The object must fail for any other purpose: enroll is checked against rotate, and every
        // other purpose against enroll.
        EXPECT_FALSE(o->verify(der, p == SigningPurpose::enroll ? SigningPurpose::rotate : SigningPurpose::enroll));
        EXPECT_FALSE(o->verify(i % 2 ? rfcDER : otherDER, p));
    }
}

TEST(SignedObject, ParsesOnlyTheWireShape) {
    // body may be null and unknown top-level members are ignored; body, a string digest and an
    // object envelope are all required.
    EXPECT_TRUE(SignedObject::parse(JCS::parse(R"({"body":null,"digest":"d","envelope":{},"x":1})")));
    for (const char* bad : {R"({"body":1,"digest":"d","envelope":[]})", R"({"body":1,"digest":5,"envelope":{}})",
                            R"({"digest":"d","envelope":{}})", R"({"body":1,"envelope":{}})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SignedObject::parse(JCS::parse(bad)));
        // parse reports a wrong shape as empty, and fromJSON reports it by throwing DecodingError.
        EXPECT_THROW(SignedObject::fromJSON(JCS::parse(bad)), DecodingError);
    }
    auto block = [](const char* text) { return SignatureBlock::parse(JCS::parse(text).asObject()); };
    // A block needs string alg, key_id and value inside a signature object, and extra members are
    // ignored.
    EXPECT_EQ(block(R"({"signature":{"alg":"a","key_id":"k","value":"v","more":1}})"), (SignatureBlock{"a", "k", "v"}));
    EXPECT_FALSE(block(R"({"signature":{"alg":"a","key_id":"k"}})"));
    EXPECT_FALSE(block(R"({"signature":{"alg":"a","key_id":"k","value":1}})"));
    EXPECT_FALSE(block(R"({"signature":"x"})"));
    SignatureBlock b{"ES256", "id", "val"};
    // Canonical order writes the three members as alg, key_id, value.
    EXPECT_EQ(JCS::canonicalString(b.toJSON()), R"({"alg":"ES256","key_id":"id","value":"val"})");
    EXPECT_EQ(SignatureBlock::fromJSON(b.toJSON()), b);
    EXPECT_THROW(SignatureBlock::fromJSON(JCS::parse(R"({"alg":"a","key_id":"k"})")), DecodingError);
}

TEST(Base64URL, EncodesAndDecodesStrictly) {
    // 0xFB 0xFF 0xBF: standard Base64 "+/+/"; 0xFF 0xFE: "//4=".
    Bytes plusSlash{0xFB, 0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0xFF, 0xFE};
    // Eight bytes are two full groups (8 characters) plus two bytes (3 characters). Standard
    // Base64 pads that to 12 with one '=', while Base64URL drops the padding and uses - and _ in
    // place of + and /.
    EXPECT_EQ(Base64::encode(plusSlash), "++++++++//4=");
    EXPECT_EQ(Base64URL::encode(plusSlash), "--------__4");
    EXPECT_EQ(Base64URL::decode("--------__4"), plusSlash);
    EXPECT_EQ(Base64::decode("++++++++//4="), plusSlash);
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    };
    // Base64URL decoding takes only unpadded text in the URL alphabet. Any '=', + or /, a space,
    // '!', or a length that leaves one character over a group of four (here 1 or 5) gives nullopt.
    const Case cases[] = {
        {"", Bytes{}},
        {"Zg", Bytes{'f'}},
        {"Zm8", Bytes{'f', 'o'}},
        {"Zm9v", Bytes{'f', 'o', 'o'}},
        {"Zg==", std::nullopt},
        {"Zm8=", std::nullopt},
        {"ab+c", std::nullopt},
        {"ab/c", std::nullopt},
        {"Z", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v!", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64URL::decode(c.text), c.expected);
    }
    // Standard Base64 decoding instead requires padding: unpadded "Zg" is refused, and so are
    // misplaced or extra '=' signs.
    for (const char* bad : {"Zg=", "Z===", "Zm9v=", "=Zm9", "Zm=v", "Zg"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64::decode(bad));
    }
    // A 64-byte signature gives 86 characters, the value length checked on signature blocks above.
    Bytes sig(64, 0xAB);
    EXPECT_EQ(Base64URL::encode(sig).size(), 86u);
}

TEST(SigningPurposeAndKeyProtection, TextsRoundTrip) {
    // This is the order of allSigningPurposes and each purpose's wire text, in hyphenated lower
    // case. Lookups are exact, so camel case or a capital letter gives nothing.
    const char* purposes[] = {"enroll", "rotate", "manifest", "freeze", "scope-ack", "pause-state",
                              "live-result", "live-query", "prioritise", "server-key"};
    ASSERT_EQ(allSigningPurposes().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(text(allSigningPurposes()[i]), purposes[i]);
        EXPECT_EQ(signingPurposeFromText(purposes[i]), allSigningPurposes()[i]);
    }
    EXPECT_FALSE(signingPurposeFromText("scopeAck"));
    EXPECT_FALSE(signingPurposeFromText("Manifest"));
    for (auto [p, t] : std::vector<std::pair<KeyProtection, const char*>>{{KeyProtection::secureEnclave, "secure_enclave"},
                                                                           {KeyProtection::tpm, "tpm"},
                                                                           {KeyProtection::strongbox, "strongbox"},
                                                                           {KeyProtection::tee, "tee"},
                                                                           {KeyProtection::software, "software"},
                                                                           {KeyProtection::server, "server"}}) {
        // Key protection round-trips through snake-case JSON strings; a camel-case string or a
        // non-string throws DecodingError.
        EXPECT_EQ(keyProtectionToJSON(p), JSONValue(t));
        EXPECT_EQ(keyProtectionFromJSON(JSONValue(t)), p);
    }
    EXPECT_THROW(keyProtectionFromJSON(JSONValue("secureEnclave")), DecodingError);
    EXPECT_THROW(keyProtectionFromJSON(JSONValue(1)), DecodingError);
}

namespace {
using FakeEnclave = test::FakeSecureEnclave;
}  // namespace

TEST(SecureEnclaveP256Signer, SignsThroughTheSeamAndRestoresFromItsStoredForm) {
    auto enclave = std::make_shared<FakeEnclave>();
    // The signer reaches the enclave only through this shared object, and its available flag
    // controls isAvailable and generate below.
    ASSERT_TRUE(SecureEnclaveP256Signer::isAvailable(*enclave));
    SecureEnclaveP256Signer signer = SecureEnclaveP256Signer::generate(enclave);
    EXPECT_EQ(signer.protection(), KeyProtection::secureEnclave);
    // dataRepresentation is the stored form. Rebuilding from it gives the same key id and a signer
    // whose signatures verify against the original public key.
    SecureEnclaveP256Signer restored(enclave, signer.dataRepresentation());
    EXPECT_EQ(restored.keyID(), signer.keyID());
    SignedObject o = CollectorSignature::sign(sampleBody(2), SigningPurpose::enroll, restored, "2024-01-01T00:00:00Z");
    EXPECT_TRUE(o.verify(signer.publicKeyDER(), SigningPurpose::enroll));

    try {
        // Bytes the enclave cannot restore are refused with keyRefused.
        SecureEnclaveP256Signer bad(enclave, Bytes{9, 9});
        ADD_FAILURE();
    } catch (const SignerError& e) {
        EXPECT_EQ(e.code(), SignerError::Code::keyRefused);
    }
    // Once the enclave reports unavailable, generate throws with the unavailable code.
    enclave->available = false;
    EXPECT_FALSE(SecureEnclaveP256Signer::isAvailable(*enclave));
    try {
        SecureEnclaveP256Signer::generate(enclave);
        ADD_FAILURE();
    } catch (const SignerError& e) {
        EXPECT_EQ(e.code(), SignerError::Code::unavailable);
    }
}
