/*
 * Signs with an in-memory P-256 key through OpenSSL. A signer is either built from 32 raw private
 * bytes or generated fresh. Built keys are checked and turned into an EVP_PKEY along with their
 * computed public point. In both cases the public key's DER is encoded once and kept in a shared
 * Key. sign makes a DER ECDSA signature over SHA-256 of the data and converts it to the 64-byte
 * raw form, and keyID hashes that DER.
 */
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

namespace {

struct BNDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;

// Raw r || s (32 bytes each) from a DER ECDSA signature.
Bytes rawFromDER(const unsigned char* der, std::size_t len) {
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) throw SignerError(SignerError::Code::signingFailed, "signature could not be decoded");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    Bytes out(64);
    // BN_bn2binpad left-pads to 32 bytes, so a short r or s still fills its half. For example, an
    // r with 31 significant bytes gets one leading zero.
    bool ok = BN_bn2binpad(r, out.data(), 32) == 32 && BN_bn2binpad(s, out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) throw SignerError(SignerError::Code::signingFailed, "signature has the wrong size");
    return out;
}

// Frees a parameter block after wiping every value in it: it holds a copy of
// the private scalar.
void clearFree(OSSL_PARAM* params) {
    if (!params) return;
    // The parameter array ends at the entry whose key is null.
    for (OSSL_PARAM* p = params; p->key != nullptr; ++p)
        if (p->data && p->data_size) OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
}

Bytes derOfPublicKey(EVP_PKEY* pkey) {
    unsigned char* buf = nullptr;
    int len = i2d_PUBKEY(pkey, &buf);
    if (len <= 0) throw SignerError(SignerError::Code::invalidKey, "public key could not be encoded");
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

}  // namespace

struct SoftwareP256Signer::Key {
    EVP_PKEY* pkey = nullptr;
    Bytes der;
    ~Key() { EVP_PKEY_free(pkey); }
};

SoftwareP256Signer::SoftwareP256Signer(const SecretBytes& rawPrivateKey) {
    auto raw = rawPrivateKey.reveal();
    if (raw.size() != 32) throw SignerError(SignerError::Code::invalidKey, "a P-256 private key has 32 bytes");
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // A secure number: OpenSSL then wipes every copy it makes of it (the parameter block's included).
    BNPtr d(BN_secure_new());
    // If the conversion fails, d is emptied, and the check below then fails.
    if (d && !BN_bin2bn(raw.data(), 32, d.get())) d.reset();
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
    unsigned char point[65];
    // The scalar must lie between 1 and the group order minus one. The public point is d times the
    // generator, written uncompressed: one prefix byte plus 32 bytes each for x and y, 65 in all.
    bool ok = group && d && pub && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, pub, d.get(), nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) == 65;
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    if (!ok) throw SignerError(SignerError::Code::invalidKey, "not a valid P-256 private key");

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    // Both the private scalar and the computed public point are supplied, so the EVP_PKEY is built
    // as a full key pair.
    ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
         (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
         (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
         EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The parameter block's copy of the scalar is wiped before it is freed, on success and on
    // failure alike.
    clearFree(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
        EVP_PKEY_free(pkey);
        throw SignerError(SignerError::Code::invalidKey, "not a valid P-256 private key");
    }
    auto key = std::make_shared<Key>();
    key->pkey = pkey;
    key->der = derOfPublicKey(pkey);
    key_ = std::move(key);
}

SoftwareP256Signer SoftwareP256Signer::generate() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!pkey) throw SignerError(SignerError::Code::keyGenerationFailed, "P-256 key generation failed");
    auto key = std::make_shared<Key>();
    key->pkey = pkey;
    key->der = derOfPublicKey(pkey);
    return SoftwareP256Signer(std::shared_ptr<const Key>(std::move(key)));
}

SecretBytes SoftwareP256Signer::rawRepresentation() const {
    BIGNUM* raw = nullptr;
    // The scalar is read back from the key. Padding to 32 bytes keeps leading zeros, so a key
    // whose top byte is zero still yields 32 bytes.
    if (EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        throw SignerError(SignerError::Code::invalidKey, "private key is not readable");
    BNPtr d(raw);
    Bytes out(32);
    if (BN_bn2binpad(d.get(), out.data(), 32) != 32) throw SignerError(SignerError::Code::invalidKey, "private key is too long");
    return SecretBytes(std::move(out));
}

Bytes SoftwareP256Signer::publicKeyDER() const { return key_->der; }

Bytes SoftwareP256Signer::sign(const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER ECDSA signature on P-256 is at most 72 bytes, so 80 is enough. len goes in as the
    // buffer size and comes back as the signature length.
    unsigned char der[80];
    std::size_t len = sizeof der;
    bool ok = ctx && EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key_->pkey, nullptr) == 1 &&
              EVP_DigestSign(ctx, der, &len, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw SignerError(SignerError::Code::signingFailed, "P-256 signing failed");
    return rawFromDER(der, len);
}

// A key id is the hex SHA-256 of the public key DER, the value SignedObject::verify compares a
// signature block's key_id against.
std::string CollectorSigner::keyID() const { return CollectorDigest::sha256Hex(publicKeyDER()); }

}  // namespace orvo
