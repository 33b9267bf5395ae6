#pragma once
// The collector API steps that come before an upload, against the reference
// server: enroll, accept the scope, declare one item in a signed manifest and
// ask to begin its upload. Shared by the transfer tests and the upload benchmark.
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "tests/support/ReferenceServer.h"

namespace orvo::test {

// Lower-case hexadecimal SHA-256 and size of a file, read in 1 MiB blocks.
inline std::pair<std::string, std::int64_t> fileSHA256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    std::int64_t size = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = in.gcount();
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        size += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return {out, size};
}

// One enrolled device with an accepted scope, able to declare items.
class UploadFlow {
public:
    UploadFlow(const ReferenceServer& server, std::shared_ptr<HTTPSession> session, const std::string& token)
        : client_(server.baseURL(), std::nullopt, std::move(session), std::nullopt, [](std::uint64_t) {}) {
        server.addEnrollmentToken(token);
        const auto enrolled = client_.enroll(SecretText("https://firm.example/collect#t=" + token), signer_, "macos",
                                             "15.1", "orvo-collector-mac/0.2.0", "Custodian Mac",
                                             std::string("/Users/custodian"), std::nullopt);
        deviceID_ = enrolled.deviceId;
        holding_ = enrolled.holding;
        const auto scope = client_.fetchScope();
        block_ = scope.pending ? *scope.pending : *scope.effective;
        client_.acknowledgeScope(deviceID_, block_, signer_);
    }

    // Declares one item of that size and digest; returns the manifest id (the
    // item is ordinal 0).
    std::string declare(std::int64_t size, const std::string& sha256) {
        const std::string now = RFC3339::now();
        ManifestEntry entry({.entryId = UUIDv7::now(),
                             .observation = "present",
                             .source = {"file", "fs"},
                             .locator = "/Users/custodian/Documents/item.bin",
                             .size = size,
                             .sha256 = sha256,
                             .mime = "application/octet-stream",
                             .tier = Tier::T3});
        WalkInfo walk;
        walk.walkId = UUIDv7::now();
        walk.part = 0;
        walk.final = true;
        walk.startedAt = now;
        walk.completedAt = now;
        CollectorInfo collector{"orvo-collector-mac/0.2.0", "macos", "15.1", std::string("/Users/custodian"),
                                std::nullopt};
        const std::string manifestID = UUIDv7::now();
        ManifestBody body("walk", manifestID, deviceID_, holding_, ++sequence_, previousDigest_, walk,
                          ScopeRef{block_.version, block_.digest}, collector, std::nullopt, {entry});
        const SignedObject signedBody = CollectorSignature::sign(body, SigningPurpose::manifest, signer_);
        const auto answer = client_.submitManifest(signedBody);
        previousDigest_ = signedBody.digest;
        if (answer.status != "accepted") throw std::runtime_error("manifest not accepted");
        return manifestID;
    }

    CollectorClient& client() { return client_; }

private:
    SoftwareP256Signer signer_ = SoftwareP256Signer::generate();
    CollectorClient client_;
    std::string deviceID_;
    Holding holding_;
    ScopeBlock block_;
    std::int64_t sequence_ = 0;
    std::optional<std::string> previousDigest_;
};

}  // namespace orvo::test
