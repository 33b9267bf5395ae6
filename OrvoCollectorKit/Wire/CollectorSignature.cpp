/*
 * Builds and checks ES256 signatures over a signing input made of the domain, the purpose text and
 * a body digest, joined by newlines. sign hashes the body and envelopeFor has the signer return a
 * raw 64-byte r || s over that input, stored Base64URL-encoded beside the algorithm and key id.
 * verifySignature reverses this: it decodes the value, parses the DER key, checks that r and s lie
 * in 1..n-1, re-encodes them as DER for OpenSSL and retries once with n - s.
 */
#include "OrvoCollectorKit/Wire/CollectorSignature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo::CollectorSignature {

namespace {

// The order n of the P-256 group (SEC 2, FIPS 186).
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

bool isZero(const std::uint8_t* p) {
    for (int i = 0; i < 32; ++i)
        if (p[i]) return false;
    return true;
}

// memcmp on equal-length big-endian arrays orders them as unsigned numbers, so this holds exactly
// when the scalar is below n.
bool lessThanOrder(const std::uint8_t* p) { return std::memcmp(p, kOrder.data(), 32) < 0; }

struct PKeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A P-256 public key from DER SubjectPublicKeyInfo, or null.
PKeyPtr p256FromDER(const Bytes& der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    // d2i_PUBKEY advances p past what it parsed, so the check below also rejects trailing bytes
    // after the SubjectPublicKeyInfo.
    PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || p != der.data() + der.size()) return nullptr;
    if (!EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1) return nullptr;
    // OpenSSL may report the curve under either name; any other EC curve gives null.
    if (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0) return nullptr;
    return key;
}

bool verifyRaw(EVP_PKEY* key, const std::uint8_t* r, const std::uint8_t* s, const Bytes& message) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(r, 32, nullptr);
    BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of br and bs only on success, so on failure each is freed
    // separately here.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    // EVP_DigestVerify wants the DER form, so raw r and s are re-encoded; der is allocated by
    // OpenSSL and released with OPENSSL_free.
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (derLen <= 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

}  // namespace

Bytes signingInput(SigningPurpose purpose, std::string_view digest) {
    std::string_view p = text(purpose);
    // Two extra bytes hold the newlines: a 6-byte purpose and a 64-byte digest give domain.size()
    // + 72 bytes, with no trailing newline.
    Bytes out(domain.size() + p.size() + digest.size() + 2);
    std::uint8_t* at = out.data();
    std::memcpy(at, domain.data(), domain.size());
    at += domain.size();
    *at++ = '\n';
    std::memcpy(at, p.data(), p.size());
    at += p.size();
    *at++ = '\n';
    if (!digest.empty()) std::memcpy(at, digest.data(), digest.size());
    return out;
}

JSONObject envelopeFor(std::string_view digest, SigningPurpose purpose, const CollectorSigner& signer,
                       std::optional<std::string> generatedAt, JSONObject envelope) {
    Bytes signature = signer.sign(signingInput(purpose, digest));
    if (signature.size() != 64) throw SignerError(SignerError::Code::signingFailed, "signature has the wrong size");
    envelope.set("generated_at", JSONValue(generatedAt ? std::move(*generatedAt) : RFC3339::now()));
    JSONObject block;
    block.reserve(3);
    block.insert("alg", "ES256");
    block.insert("key_id", signer.keyID());
    block.insert("value", Base64URL::encode(signature));
    envelope.set("signature", JSONValue(std::move(block)));
    return envelope;
}

SignedObject sign(const JSONValue& body, SigningPurpose purpose, const CollectorSigner& signer,
                  std::optional<std::string> generatedAt, JSONObject envelope) {
    std::string digest = CollectorDigest::jsonDigest(body);
    // digest is lent as a view, so it is moved into the result only after envelopeFor returns.
    JSONObject signedEnvelope = envelopeFor(digest, purpose, signer, std::move(generatedAt), std::move(envelope));
    return SignedObject{body, std::move(digest), std::move(signedEnvelope)};
}

bool verifySignature(std::string_view value, const Bytes& publicKeyDER, SigningPurpose purpose,
                     std::string_view digest) noexcept {
    try {
        auto raw = Base64URL::decode(value);
        if (!raw || raw->size() != 64) return false;
        PKeyPtr key = p256FromDER(publicKeyDER);
        if (!key) return false;
        const std::uint8_t* r = raw->data();
        const std::uint8_t* s = raw->data() + 32;
        // A zero or out-of-range scalar is refused before OpenSSL sees it.
        if (isZero(r) || isZero(s) || !lessThanOrder(r) || !lessThanOrder(s)) return false;
        Bytes message = signingInput(purpose, digest);
        if (verifyRaw(key.get(), r, s, message)) return true;
        // The other form of s (n - s), whichever the verifying library prefers.
        std::array<std::uint8_t, 32> other{};
        // Subtracts s from n byte by byte from the low end: an n byte of 0x10 minus an s byte of
        // 0x20 gives d = -16, so the byte becomes 240 and 1 is borrowed. Since 0 < s < n, no
        // borrow is left after the top byte.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            int d = int(kOrder[i]) - int(s[i]) - borrow;
            borrow = d < 0;
            other[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
        }
        return verifyRaw(key.get(), r, other.data(), message);
    } catch (...) {
        return false;
    }
}

}  // namespace orvo::CollectorSignature
