// Rotating the device key against the reference server: a rotation whose
// answer is lost is sent again with the same idempotency key and completes.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/support/HeapProbe.h"
#include "tests/support/MemoryScan.h"
#include "tests/support/ReferenceServer.h"

namespace orvo {
namespace {

using namespace test;

std::vector<std::string> idempotencyKeys(const ReferenceServer& server) {
    const JSONValue all = JCS::parseText(server.recordedRequests("rotate"));
    std::vector<std::string> keys;
    for (const auto& r : all.member("requests")->asArray())
        for (const auto& h : r.member("headers")->asArray())
            if (h.asArray()[0].asString() == "Idempotency-Key") keys.push_back(h.asArray()[1].asString());
    return keys;
}

TEST(DeviceIdentityStoreReferenceServerTest, ALostRotationAnswerIsRetriedWithTheSameKeyUntilItCompletes) {
    ReferenceServerOptions options;
    options.enrollmentTokens = {"xzr_Rotate-1"};
    ReferenceServer server(options);
    // The old credential stays valid for a while after a rotation, so a
    // device whose answer was lost can still ask again.
    server.configure(R"({"rotate_grace_s": 600})");
    CurlHTTPSession::Settings settings;
    settings.extraCAFile = server.caFile();
    auto session = std::make_shared<CurlHTTPSession>(settings);
    // One attempt per call: a lost answer reaches the identity store.
    CollectorClient client(server.baseURL(), std::nullopt, session, 1, [](std::uint64_t) {});

    auto secrets = std::make_shared<MemorySecretStore>();
    DeviceIdentityStore identities{secrets, true, nullptr};
    const auto key = identities.makeKey();
    const auto enrolled = client.enroll(SecretText("https://firm.example/collect#t=xzr_Rotate-1"), *key, "macos",
                                        "15.1", "orvo-collector-mac/0.2.0", "Custodian Mac",
                                        std::string("/Users/custodian"), std::nullopt);
    identities.saveIdentity(enrolled, *key, std::chrono::system_clock::now());
    const auto clock = [] { return std::chrono::system_clock::now(); };

    // The server rotates, then the connection drops before its answer.
    server.injectFault(R"({"route": "rotate", "drop_response": true})");
    EXPECT_ANY_THROW(identities.rotateKey(client, clock));
    EXPECT_EQ(secrets->names(),
              (std::vector<std::string>{"device-credential", "device-key", "device-key-next", "device-key-rotation"}));
    // A restart in between keeps the unconfirmed key.
    auto identity = identities.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signer->keyID(), key->keyID());
    EXPECT_TRUE(secrets->read("device-key-next"));

    // The retry replays the same request; the server answers what it did.
    const DeviceCredential rotated = identities.rotateKey(client, clock);
    const auto keys = idempotencyKeys(server);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);
    identity = identities.loadIdentity();
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->signer->keyID(), key->keyID());
    EXPECT_EQ(identity->credential, rotated);
    EXPECT_EQ(secrets->names(), (std::vector<std::string>{"device-credential", "device-key"}));

    // The client holds the new credential, and the server accepts it.
    EXPECT_EQ(client.credential()->reveal(), rotated.credential.reveal());
    EXPECT_NO_THROW(client.fetchScope());

    // A definite refusal discards the next key.
    server.injectFault(R"({"route": "rotate", "status": 403, "code": "rotation_refused"})");
    try {
        identities.rotateKey(client, clock);
        ADD_FAILURE() << "no error";
    } catch (const CollectorClientError& e) {
        EXPECT_EQ(e.status(), 403);
    }
    EXPECT_EQ(secrets->names(), (std::vector<std::string>{"device-credential", "device-key"}));
    EXPECT_EQ(identities.loadIdentity()->credential, rotated);
}

// A server that takes one enrollment token, a client of it over TLS and an
// identity store in memory with its first key.
struct EnrollingDevice {
    static ReferenceServerOptions taking(const std::string& token) {
        ReferenceServerOptions options;
        options.enrollmentTokens = {token};
        return options;
    }
    static CurlHTTPSession::Settings trusting(const ReferenceServer& reference) {
        CurlHTTPSession::Settings settings;
        settings.extraCAFile = reference.caFile();
        return settings;
    }

    explicit EnrollingDevice(const std::string& token) : server(taking(token)) {}

    ReferenceServer server;
    CollectorClient client{server.baseURL(), std::nullopt, std::make_shared<CurlHTTPSession>(trusting(server)), 3,
                           [](std::uint64_t) {}};
    DeviceIdentityStore identities{std::make_shared<MemorySecretStore>(), true, nullptr};
    std::shared_ptr<const CollectorSigner> key = identities.makeKey();
};

TEST(DeviceIdentityStoreReferenceServerTest, ARotatedCredentialLeavesNoUnwipedCopyInFreedMemory) {
    EnrollingDevice device("xzr_Rotate-2");
    auto& [server, client, identities, key] = device;
    identities.saveIdentity(client.enroll(SecretText("https://firm.example/collect#t=xzr_Rotate-2"), *key, "linux",
                                          "12", "orvo-collector-linux/0.2.0", "Custodian", std::nullopt, std::nullopt),
                            *key, std::chrono::system_clock::now());
    const auto clock = [] { return std::chrono::system_clock::now(); };

    // Each credential in turn is sent, kept, loaded and then rotated away
    // (the server picks them, so each is watched once it is known).
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string old(client.credential()->reveal());
        test::heap::watchFreesFor(old);
        {
            const auto loaded = identities.loadIdentity();
            ASSERT_TRUE(loaded);
            client.setCredential(loaded->credential.credential);
            client.fetchScope();
            const DeviceCredential rotated = identities.rotateKey(client, clock);
            EXPECT_NE(rotated.credential.reveal(), old);
            client.fetchScope();
        }
        EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the rotated-away credential";
        OPENSSL_cleanse(const_cast<char*>(old.data()), old.size());
    }
}

// Beyond the blocks the program frees itself: once the device that enrolled,
// sent requests over TLS and rotated is gone (client, session, identity store),
// the credential it rotated away is nowhere in the process's memory, freed
// blocks included, whichever library carried it. The server picks the
// credential; the test holds it only as a secret, whose one copy is skipped.
TEST(DeviceIdentityStoreReferenceServerTest, TheRotatedAwayCredentialIsNowhereInMemoryOnceTheDeviceIsGone) {
    std::optional<SecretText> old;
    {
        EnrollingDevice device("xzr_Rotate-3");
        auto& [server, client, identities, key] = device;
        identities.saveIdentity(client.enroll(SecretText("https://firm.example/collect#t=xzr_Rotate-3"), *key, "linux",
                                              "12", "orvo-collector-linux/0.2.0", "Custodian", std::nullopt,
                                              std::nullopt),
                                *key, std::chrono::system_clock::now());
        client.fetchScope();
        old = client.credential();
        ASSERT_TRUE(old);
        const DeviceCredential rotated = identities.rotateKey(client, [] { return std::chrono::system_clock::now(); });
        EXPECT_NE(rotated.credential.reveal(), old->reveal());
        client.fetchScope();
    }
    const std::vector<std::uintptr_t> left = test::addressesHolding(old->reveal(), old->reveal().data());
    EXPECT_TRUE(left.empty()) << left.size() << " copies of the rotated-away credential left in memory";
}

// The token through the enrollment, then each credential from the answer
// that brought it until the records that carried it are gone.
TEST(DeviceIdentityStoreReferenceServerTest, EnrollmentRequestsAndRotationLeaveNoSecretUnwipedInFreedMemory) {
    const std::string token = "xzr_Wiped-Through-Rotation-0123456789abcdef";
    EnrollingDevice device(token);
    auto& [server, client, identities, key] = device;
    const SoftwareP256Signer nextKey = SoftwareP256Signer::generate();
    const std::string link = "https://firm.example/collect#t=" + token;

    test::heap::watchFreesFor(token);
    std::optional<EnrollResponse> enrolled = client.enroll(SecretText(link.data(), link.size()), *key, "linux", "12",
                                                           "orvo-collector-linux/0.2.0", "Custodian", std::nullopt,
                                                           std::nullopt);
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the enrollment token";

    const std::string deviceID = enrolled->deviceId;
    const std::string enrolledCredential(enrolled->credential.reveal());
    test::heap::watchFreesFor(enrolledCredential);
    identities.saveIdentity(*enrolled, *key, std::chrono::system_clock::now());
    enrolled.reset();
    client.fetchScope();
    client.fetchScope();
    std::optional<RotateResponse> rotation = client.rotateCredential(deviceID, *key, nextKey);
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the enrolled credential";

    const std::string rotatedCredential(rotation->credential.reveal());
    EXPECT_NE(rotatedCredential, enrolledCredential);
    test::heap::watchFreesFor(rotatedCredential);
    rotation.reset();
    client.fetchScope();
    client.setCredential(std::nullopt);
    EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding the rotated credential";

    for (const std::string* secret : {&enrolledCredential, &rotatedCredential})
        OPENSSL_cleanse(const_cast<char*>(secret->data()), secret->size());
}

}  // namespace
}  // namespace orvo
