// The device identity in a secret store: stored keys and credentials, loading
// that finishes an interrupted rotation, and rotation failing at every step.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/FakeSecureEnclave.h"
#include "tests/support/HeapProbe.h"

namespace orvo {
namespace {

using IdentityCase = DeviceIdentityError::Case;
using Clock = std::chrono::system_clock;

// Plants raw documents in the store and reads them back as text, so the tests can check the exact
// stored forms.
SecretBytes bytesOf(const std::string& s) { return SecretBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
std::string textOf(const SecretBytes& b) { return std::string(b.reveal().begin(), b.reveal().end()); }

// Memory secrets that fail the chosen operation on the chosen name.
class FaultySecretStore final : public SecretStore {
public:
    // Holds the real items. When failWhen answers true for an operation and name, check throws
    // before inner is reached, so a failed write or delete leaves the item as it was.
    MemorySecretStore inner;
    std::function<bool(const std::string& op, const std::string& name)> failWhen;

    std::optional<SecretBytes> read(const std::string& name) override {
        check("read", name);
        return inner.read(name);
    }
    void write(const std::string& name, const SecretBytes& value) override {
        check("write", name);
        inner.write(name, value);
    }
    void delete_(const std::string& name) override {
        check("delete", name);
        inner.delete_(name);
    }

private:
    void check(const std::string& op, const std::string& name) {
        // With no failWhen set, every operation passes through.
        if (failWhen && failWhen(op, name)) throw SecretStoreError(SecretStoreError::io);
    }
};

using FakeEnclave = test::FakeSecureEnclave;

// Fails the test when f returns normally. Any exception other than DeviceIdentityError escapes and
// fails the test too.
template <class F>
void expectIdentityError(F&& f, IdentityCase expected) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const DeviceIdentityError& e) {
        EXPECT_EQ(e.errorCase(), expected);
    }
}

const Clock::time_point enrolledAt = Clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
// One day and a quarter second after enrolledAt. The rotation test expects that quarter second in
// issued_at as ".25".
const Clock::time_point rotatedAt = enrolledAt + std::chrono::hours(24) + std::chrono::milliseconds(250);

class DeviceIdentityStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FaultySecretStore> secrets = std::make_shared<FaultySecretStore>();
    // Hardware is not preferred and there is no enclave, so every key this store makes is a
    // software key.
    DeviceIdentityStore store{secrets, false, nullptr};

    std::vector<std::string> names() const { return secrets->inner.names(); }

    // Enrolls a new software key as device "dev-1".
    std::shared_ptr<const CollectorSigner> enroll() {
        // The response names the key's own id, so saveIdentity passes its key check. "dc_old" is
        // the credential the rotation tests compare against.
        auto key = store.makeKey();
        EnrollResponse response;
        response.deviceId = "dev-1";
        response.credential = SecretText("dc_old");
        response.keyId = key->keyID();
        store.saveIdentity(response, *key, enrolledAt);
        return key;
    }
};

TEST_F(DeviceIdentityStoreTest, KeysAndCredentialsRoundTripInTheirStoredForms) {
    auto key = store.makeKey();
    EXPECT_EQ(key->protection(), KeyProtection::software);
    store.storeKey(*key, "device-key");
    const std::string doc = textOf(*secrets->inner.read("device-key"));
    const auto raw = dynamic_cast<const SoftwareP256Signer&>(*key).rawRepresentation();
    // A software key is stored as JSON naming its protection, with the raw key in standard Base64
    // as the blob.
    EXPECT_EQ(doc, "{\"protection\":\"software\",\"blob\":\"" + Base64::encode(raw.reveal()) + "\"}");
    EXPECT_EQ(store.loadDeviceKey()->keyID(), key->keyID());
    // A name with nothing stored gives nullptr, not an error.
    EXPECT_EQ(store.loadKey("absent"), nullptr);

    const DeviceCredential credential{"dev-1", SecretText(std::string("dc_x")), key->keyID(), "2026-01-01T00:00:00Z"};
    store.saveCredential(credential);
    EXPECT_EQ(store.loadCredential(), credential);
    // Compared as parsed JSON, so member order is not checked here; the escapes test checks the
    // exact text.
    const JSONValue stored = JCS::parseText(textOf(*secrets->inner.read("device-credential")));
    EXPECT_EQ(stored, JCS::parseText(R"({"device_id":"dev-1","credential":"dc_x","key_id":")" + key->keyID() +
                                     R"(","issued_at":"2026-01-01T00:00:00Z"})"));

    // loadOrMake keeps an existing key and makes and stores one when there is none.
    EXPECT_EQ(store.loadOrMakeDeviceKey()->keyID(), key->keyID());
    secrets->inner.delete_("device-key");
    // With no device-key, a key is made and stored under that name, so the next loadDeviceKey
    // finds the same id.
    auto made = store.loadOrMakeDeviceKey();
    EXPECT_EQ(store.loadDeviceKey()->keyID(), made->keyID());
}

TEST_F(DeviceIdentityStoreTest, UndecodableKeysAndCredentialsAreTypedErrorsAndStayStored) {
    const std::string goodBlob = Base64::encode(SoftwareP256Signer::generate().rawRepresentation().reveal());
    // Every document here must fail with unreadableKey. These are protections other than software
    // and secure_enclave, software blobs that are not valid keys, an enclave key where there is no
    // enclave, a missing blob, and text that is not JSON.
    const std::vector<std::pair<std::string, std::string>> badKeys = {
        {"tpm", "{\"protection\":\"tpm\",\"blob\":\"" + goodBlob + "\"}"},
        {"strongbox", "{\"protection\":\"strongbox\",\"blob\":\"" + goodBlob + "\"}"},
        {"tee", "{\"protection\":\"tee\",\"blob\":\"" + goodBlob + "\"}"},
        {"server", "{\"protection\":\"server\",\"blob\":\"" + goodBlob + "\"}"},
        {"not base64", "{\"protection\":\"software\",\"blob\":\"***\"}"},
        {"short scalar", "{\"protection\":\"software\",\"blob\":\"AAAA\"}"},
        {"zero scalar", "{\"protection\":\"software\",\"blob\":\"" + Base64::encode(Bytes(32, 0)) + "\"}"},
        {"enclave key without an enclave", "{\"protection\":\"secure_enclave\",\"blob\":\"AQI=\"}"},
        {"missing blob", "{\"protection\":\"software\"}"},
        {"not JSON", "software:" + goodBlob},
    };
    for (const auto& [name, doc] : badKeys) {
        SCOPED_TRACE(name);
        secrets->inner.write("device-key", bytesOf(doc));
        expectIdentityError([&] { store.loadDeviceKey(); }, IdentityCase::unreadableKey);
        // Loading leaves an unreadable item stored, byte for byte.
        EXPECT_EQ(textOf(*secrets->inner.read("device-key")), doc);
    }

    // A missing issued_at, an issued_at that is not a string, an array, and text that is not JSON
    // each give unreadableCredential.
    const std::vector<std::string> badCredentials = {
        R"({"device_id":"d","credential":"c","key_id":"k"})",
        R"({"device_id":"d","credential":"c","key_id":"k","issued_at":5})",
        R"(["d","c","k","t"])",
        "not json",
    };
    for (const auto& doc : badCredentials) {
        SCOPED_TRACE(doc);
        secrets->inner.write("device-credential", bytesOf(doc));
        expectIdentityError([&] { store.loadCredential(); }, IdentityCase::unreadableCredential);
        EXPECT_TRUE(secrets->inner.read("device-credential"));
    }
    // Other members are ignored.
    secrets->inner.write("device-credential",
                         bytesOf(R"({"device_id":"d","credential":"c","key_id":"k","issued_at":"t","extra":1})"));
    EXPECT_EQ(store.loadCredential(), (DeviceCredential{"d", SecretText(std::string("c")), "k", "t"}));
}

// makeKey uses the enclave only when hardware is preferred and the enclave is available and
// generates. Otherwise it falls back to a software key instead of failing.
TEST_F(DeviceIdentityStoreTest, HardwareKeysWhenPreferredAndAvailableElseSoftware) {
    auto enclave = std::make_shared<FakeEnclave>();
    DeviceIdentityStore hardware{secrets, true, enclave};
    auto key = hardware.makeKey();
    EXPECT_EQ(key->protection(), KeyProtection::secureEnclave);
    hardware.storeKey(*key, "device-key");
    // The stored document records the enclave protection, so loading knows to go through the
    // enclave.
    EXPECT_NE(textOf(*secrets->inner.read("device-key")).find("\"protection\":\"secure_enclave\""), std::string::npos);
    EXPECT_EQ(hardware.loadDeviceKey()->keyID(), key->keyID());

    enclave->failGenerate = true;
    EXPECT_EQ(hardware.makeKey()->protection(), KeyProtection::software);
    enclave->failGenerate = false;
    enclave->available = false;
    EXPECT_EQ(hardware.makeKey()->protection(), KeyProtection::software);
    enclave->available = true;
    EXPECT_EQ((DeviceIdentityStore{secrets, false, enclave}).makeKey()->protection(), KeyProtection::software);
}

TEST_F(DeviceIdentityStoreTest, SavingAndLoadingTheIdentity) {
    EXPECT_EQ(store.loadIdentity(), std::nullopt);

    auto key = store.makeKey();
    EnrollResponse response;
    response.deviceId = "dev-1";
    response.credential = SecretText("dc_enrolled");
    response.keyId = std::string(64, '0');
    // The id is checked before anything is written: a mismatch stores nothing.
    expectIdentityError([&] { store.saveIdentity(response, *key, enrolledAt); }, IdentityCase::keyMismatch);
    EXPECT_TRUE(names().empty());

    response.keyId = key->keyID();
    store.saveIdentity(response, *key, enrolledAt);
    auto identity = store.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signer->keyID(), key->keyID());
    // The time of storing, never the server's.
    EXPECT_EQ(identity->credential, (DeviceCredential{"dev-1", SecretText(std::string("dc_enrolled")), key->keyID(), "2026-01-01T00:00:00Z"}));

    // A credential without a key, or a key without a credential, is no identity.
    secrets->inner.delete_("device-key");
    // Only half an identity loads as nullopt, not as an error.
    EXPECT_EQ(store.loadIdentity(), std::nullopt);
    store.storeKey(*key, "device-key");
    store.deleteCredential();
    EXPECT_EQ(store.loadIdentity(), std::nullopt);

    // A credential for another key is a mismatch.
    store.saveCredential({"dev-1", SecretText(std::string("dc")), std::string(64, 'f'), "t"});
    // Both halves present but naming different keys is an error, unlike a missing half.
    expectIdentityError([&] { store.loadIdentity(); }, IdentityCase::keyMismatch);

    store.deleteCredential();
    store.deleteKeys();
    // Deleting the credential and the keys leaves the store empty.
    EXPECT_TRUE(names().empty());
}

// loadIdentity also tidies what an interrupted rotation left under "device-key-next".
TEST_F(DeviceIdentityStoreTest, LoadingFinishesOrDiscardsWhatARotationLeft) {
    auto old = enroll();
    auto next = store.makeKey();

    // A next key that no credential names is discarded.
    store.storeKey(*next, "device-key-next");
    auto identity = store.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signer->keyID(), old->keyID());
    EXPECT_EQ(names(), (std::vector<std::string>{"device-credential", "device-key"}));

    // A crash after the new credential was saved: the next key becomes the key.
    store.storeKey(*next, "device-key-next");
    // The credential now names the next key, so loading moves that key into "device-key" and
    // deletes "device-key-next".
    store.saveCredential({"dev-1", SecretText(std::string("dc_new")), next->keyID(), "t"});
    identity = store.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signer->keyID(), next->keyID());
    EXPECT_EQ(identity->credential.credential.reveal(), "dc_new");
    EXPECT_EQ(names(), (std::vector<std::string>{"device-credential", "device-key"}));

    // An unreadable next key stays where it is.
    secrets->inner.write("device-key-next", bytesOf("garbage"));
    EXPECT_TRUE(store.loadIdentity());
    EXPECT_EQ(textOf(*secrets->inner.read("device-key-next")), "garbage");
}

// The server's side of a rotation: checks the request and answers it, or
// fails as scripted. Remembers every request.
struct FakeRotationServer {
    // Each call is recorded first, so requests that then fail are counted too. It then runs
    // failure, if one is set. Otherwise it answers with the SHA-256 hex of the sent public key DER
    // as the key id; the successful rotations show this matches the next key's id. The credential
    // is the prefix plus a count from 1.
    struct Sent {
        std::string body;
        std::string idempotencyKey;
    };
    std::vector<Sent> sent;
    std::function<void()> failure;           // thrown before answering
    // When set, it replaces the derived id, giving an answer for the wrong key.
    std::optional<std::string> answerKeyID;  // another key id than the request's
    std::string credentialPrefix = "dc_rotated_";
    int issued = 0;

    RotateResponse operator()(const std::string& body, const std::string& key) {
        sent.push_back({body, key});
        if (failure) failure();
        const JSONValue value = JCS::parseText(body);
        const auto object = SignedObject::parse(value);
        EXPECT_TRUE(object);
        const std::string spki = *object->body.member("public_key_spki")->ifString();
        const Bytes der = *Base64URL::decode(spki);
        const std::string keyID = CollectorDigest::sha256Hex(der);
        return {SecretText(credentialPrefix + std::to_string(++issued)), answerKeyID.value_or(keyID), std::nullopt,
                std::nullopt};
    }
};

// For each watched credential, the heap probe counts freed blocks that still hold it. The store
// lives in the inner scope, so its destruction is counted too.
TEST_F(DeviceIdentityStoreTest, NeitherCredentialIsLeftUnwipedInFreedMemoryBySavingLoadingOrRotating) {
    // Long enough to live on the heap, where the probe sees every freed copy.
    const std::string oldCredential = "dc-Old-Credential-0123456789abcdefghijklmnop";
    const std::string prefix = "dc-New-Credential-0123456789abcdefghijklmnop-";
    // "1" because the fake server's first answer uses count 1.
    const std::string newCredential = prefix + "1";
    for (const std::string* watched : {&oldCredential, &newCredential}) {
        SCOPED_TRACE(*watched);
        EnrollResponse enrolled;
        enrolled.deviceId = "dev-1";
        enrolled.credential = SecretText(oldCredential.data(), oldCredential.size());
        FakeRotationServer server;
        server.credentialPrefix = prefix;
        test::heap::watchFreesFor(*watched);
        {
            DeviceIdentityStore identities{std::make_shared<MemorySecretStore>(), false, nullptr};
            const auto key = identities.makeKey();
            enrolled.keyId = key->keyID();
            identities.saveIdentity(enrolled, *key, enrolledAt);
            auto loaded = identities.loadIdentity();
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->credential.credential.reveal(), oldCredential);
            // std::ref lets the store call the test's own server, so its count and recorded
            // requests stay visible here.
            const DeviceCredential rotated = identities.rotateKey(std::ref(server), [] { return rotatedAt; });
            EXPECT_EQ(rotated.credential.reveal(), newCredential);
            loaded = identities.loadIdentity();
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->credential, rotated);
        }
        EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the credential";
    }
}

TEST_F(DeviceIdentityStoreTest, ACredentialNeedingEscapesIsStoredAsCanonicalJSONAndReadBack) {
    // The text holds quotes, a backslash, a tab, a control byte and multi-byte UTF-8. The stored
    // text must equal the canonical JSON string exactly.
    const std::vector<std::string> credentials = {"plain", "a\"quote", "a\\backslash", "tab\tand\x01", "caf\xc3\xa9"};
    for (const auto& text : credentials) {
        SCOPED_TRACE(text);
        const DeviceCredential credential{"dev-1", SecretText(std::string(text)), "k", "2026-01-01T00:00:00Z"};
        store.saveCredential(credential);
        const std::string stored = textOf(*secrets->inner.read("device-credential"));
        JSONObject expected;
        expected.set("device_id", JSONValue("dev-1"));
        expected.set("credential", JSONValue(text));
        expected.set("key_id", JSONValue("k"));
        expected.set("issued_at", JSONValue("2026-01-01T00:00:00Z"));
        EXPECT_EQ(stored, JCS::canonicalString(JSONValue(std::move(expected))));
        EXPECT_EQ(store.loadCredential(), credential);
    }
}

// With no identity, rotation fails with unreadableCredential before making or storing a key or
// sending anything.
TEST_F(DeviceIdentityStoreTest, RotationWithoutAnIdentityMakesNoKey) {
    FakeRotationServer server;
    expectIdentityError([&] { store.rotateKey(std::ref(server), [] { return rotatedAt; }); },
                        IdentityCase::unreadableCredential);
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(server.sent.empty());
}

TEST_F(DeviceIdentityStoreTest, RotationReplacesKeyAndCredential) {
    auto old = enroll();
    FakeRotationServer server;
    // issued_at comes from the clock given here, written with its fractional second, not from the
    // server.
    const DeviceCredential rotated = store.rotateKey(std::ref(server), [] { return rotatedAt; });
    ASSERT_EQ(server.sent.size(), 1u);
    auto identity = store.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->signer->keyID(), old->keyID());
    EXPECT_EQ(identity->credential, rotated);
    EXPECT_EQ(rotated, (DeviceCredential{"dev-1", SecretText(std::string("dc_rotated_1")), identity->signer->keyID(), "2026-01-02T00:00:00.25Z"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"device-credential", "device-key"}));
    // The request is signed by the old key.
    const auto object = SignedObject::parse(JCS::parseText(server.sent[0].body));
    ASSERT_TRUE(object);
    // The request is signed by the old key for the rotate purpose, which shows the server who
    // asks.
    EXPECT_TRUE(object->verify(old->publicKeyDER(), SigningPurpose::rotate));
}

// What each failure leaves, and what the following loading and rotation make of it.
TEST_F(DeviceIdentityStoreTest, RotationFailingAtEachStepLeavesAUsableIdentity) {
    enum class Next { oldIdentity, newIdentity };
    // A row gives a fault in the store or the server, and the names right after the failure. It
    // also gives whether the next load returns the old or the new identity, the names that load
    // leaves, and whether a retry replays the kept request. "device-key-rotation" holds that kept
    // request.
    struct Row {
        const char* name;
        std::function<bool(const std::string&, const std::string&)> storeFault;
        std::function<void()> serverFault;
        bool answerOtherKey;
        std::vector<std::string> leftBehind;  // names right after the failure
        Next afterLoad;
        std::vector<std::string> afterLoadNames;
        bool retrySendsSameRequest;  // a later rotation replays the kept request
    };
    const std::vector<std::string> base = {"device-credential", "device-key"};
    const std::vector<std::string> pending = {"device-credential", "device-key", "device-key-next", "device-key-rotation"};
    const std::vector<Row> rows = {
        {"storing the next key fails", [](auto& op, auto& n) { return op == "write" && n == "device-key-next"; }, {},
         false, base, Next::oldIdentity, base, false},
        {"server refuses (403)", {}, [] { throw CollectorClientError::server(403, "forbidden"); }, false, base,
         Next::oldIdentity, base, false},
        {"answer lost in transport", {},
         [] { throw HTTPTransportError(HTTPTransportError::Kind::connectionLost, "cut"); }, false, pending,
         Next::oldIdentity, pending, true},
        {"server busy (503)", {}, [] { throw CollectorClientError::server(503, std::nullopt); }, false, pending,
         Next::oldIdentity, pending, true},
        {"answer names another key", {}, {}, true, {"device-credential", "device-key", "device-key-next"},
         Next::oldIdentity, base, false},
        {"saving the new credential fails", [](auto& op, auto& n) { return op == "write" && n == "device-credential"; },
         {}, false, pending, Next::oldIdentity, pending, true},
        {"replacing the key fails", [](auto& op, auto& n) { return op == "write" && n == "device-key"; }, {}, false,
         pending, Next::newIdentity, base, false},
        {"deleting the next key fails", [](auto& op, auto& n) { return op == "delete" && n == "device-key-next"; }, {},
         false, pending, Next::newIdentity, base, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty store with no faults, so enroll itself cannot fail.
        for (const auto& n : names()) secrets->inner.delete_(n);
        secrets->failWhen = nullptr;
        auto old = enroll();
        FakeRotationServer server;
        server.failure = row.serverFault;
        if (row.answerOtherKey) server.answerKeyID = std::string(64, 'b');
        // The fault is set only for the rotation and cleared right after it, before loading.
        secrets->failWhen = row.storeFault;

        // Any throw is accepted because the error type differs from row to row.
        EXPECT_ANY_THROW(store.rotateKey(std::ref(server), [] { return rotatedAt; }));
        secrets->failWhen = nullptr;
        EXPECT_EQ(names(), row.leftBehind);

        auto identity = store.loadIdentity();
        ASSERT_TRUE(identity);
        if (row.afterLoad == Next::oldIdentity) {
            EXPECT_EQ(identity->signer->keyID(), old->keyID());
            EXPECT_EQ(identity->credential.credential.reveal(), "dc_old");
        } else {
            EXPECT_NE(identity->signer->keyID(), old->keyID());
            EXPECT_EQ(identity->credential.credential.reveal(), "dc_rotated_1");
            EXPECT_EQ(identity->credential.keyId, identity->signer->keyID());
        }
        EXPECT_EQ(names(), row.afterLoadNames);

        // The next rotation succeeds; a kept request goes out again unchanged.
        if (row.afterLoad == Next::newIdentity) continue;
        server.failure = nullptr;
        server.answerKeyID.reset();
        // A copy, so the retry's request can be compared with the last one before it.
        const auto before = server.sent;
        store.rotateKey(std::ref(server), [] { return rotatedAt; });
        ASSERT_EQ(server.sent.size(), before.size() + 1);
        // A replay sends the same body and idempotency key, so the server can tell it is a repeat.
        if (row.retrySendsSameRequest) {
            ASSERT_FALSE(before.empty());
            EXPECT_EQ(server.sent.back().body, before.back().body);
            EXPECT_EQ(server.sent.back().idempotencyKey, before.back().idempotencyKey);
        } else if (!before.empty()) {
            EXPECT_NE(server.sent.back().idempotencyKey, before.back().idempotencyKey);
        }
        identity = store.loadIdentity();
        ASSERT_TRUE(identity);
        EXPECT_NE(identity->signer->keyID(), old->keyID());
        // Each successful retry leaves only the two base names.
        EXPECT_EQ(names(), base);
    }
}

}  // namespace
}  // namespace orvo
