/*
 * Keeps the device's signing key, its credential, a rotation's next key and the kept rotation
 * request as separate secret-store items, each a small JSON document. Keys are stored as a
 * protection kind plus a base64 blob and loaded back into a software or hardware signer, and
 * unreadable items become DeviceIdentityError. loadIdentity first runs finishPendingRotation,
 * which promotes the next key when the stored credential already names it, or else drops it unless
 * a kept request for it is still waiting for an answer. rotateKey resends that kept request or
 * builds a new one, and only after saving the new credential does it move the next key into place
 * and delete the request.
 */
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"

#include <openssl/crypto.h>

#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {

namespace {

// Gives the message text of the error; the final return covers a value outside the three named
// cases.
const char* caseText(DeviceIdentityError::Case c) {
    switch (c) {
    case DeviceIdentityError::Case::unreadableKey: return "unreadableKey";
    case DeviceIdentityError::Case::unreadableCredential: return "unreadableCredential";
    case DeviceIdentityError::Case::keyMismatch: return "keyMismatch";
    }
    return "unknown";
}

// Text held in a plain string only while it is copied into secret bytes.
struct WipedString {
    std::string text;
    // Cleanses only the buffer the string holds now, so text that grows must have its room
    // reserved first, as storeKey's software branch does.
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

SecretBytes secretOf(const std::string& text) {
    return SecretBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string textOf(const SecretBytes& bytes) {
    const auto view = bytes.reveal();
    return std::string(view.begin(), view.end());
}

// The rotation request kept until the server has answered it definitely.
struct KeptRequest {
    std::string keyId;  // of the next key
    std::string idempotencyKey;
    std::string body;

    SecretBytes encode() const {
        JSONObject o;
        o.set("key_id", JSONValue(keyId));
        o.set("idempotency_key", JSONValue(idempotencyKey));
        o.set("body", JSONValue(body));
        return secretOf(JCS::canonicalString(JSONValue(std::move(o))));
    }
    // None for anything that does not decode: such a record is only dropped.
    static std::optional<KeptRequest> decode(const SecretBytes& bytes) {
        // A parse failure or any missing or non-string member gives none; callers then treat the
        // request as absent and replace it or drop it.
        try {
            const JSONValue v = JCS::parseText(textOf(bytes));
            const auto* k = v.member("key_id");
            const auto* i = v.member("idempotency_key");
            const auto* b = v.member("body");
            if (!k || !i || !b || !k->ifString() || !i->ifString() || !b->ifString()) return std::nullopt;
            return KeptRequest{*k->ifString(), *i->ifString(), *b->ifString()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

}  // namespace

DeviceIdentityError::DeviceIdentityError(Case c)
    : std::runtime_error(std::string("device identity: ") + caseText(c)), case_(c) {}

std::shared_ptr<const CollectorSigner> DeviceIdentityStore::makeKey() const {
    // Any exception while checking or generating in hardware is caught, so a hardware failure
    // falls back to a software key instead of reaching the caller.
    if (preferHardware && enclave) {
        try {
            if (SecureEnclaveP256Signer::isAvailable(*enclave))
                return std::make_shared<SecureEnclaveP256Signer>(SecureEnclaveP256Signer::generate(enclave));
        } catch (const std::exception&) {
            // Falls back to a software key.
        }
    }
    return std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
}

// Writes {"protection","blob"} with the blob in base64; a signer of any other type throws
// unreadableKey before anything is written.
void DeviceIdentityStore::storeKey(const CollectorSigner& signer, const std::string& name) const {
    WipedString document;
    if (const auto* hardware = dynamic_cast<const SecureEnclaveP256Signer*>(&signer)) {
        document.text = "{\"protection\":\"secure_enclave\",\"blob\":\"" + Base64::encode(hardware->dataRepresentation()) + "\"}";
    } else if (const auto* software = dynamic_cast<const SoftwareP256Signer*>(&signer)) {
        const SecretBytes raw = software->rawRepresentation();
        WipedString blob{Base64::encode(raw.reveal())};
        // The 64 spare bytes cover the 35 bytes of fixed text, so appending the secret never
        // reallocates the buffer and leaves an uncleansed copy behind.
        document.text.reserve(64 + blob.text.size());
        document.text += "{\"protection\":\"software\",\"blob\":\"";
        document.text += blob.text;
        document.text += "\"}";
    } else {
        throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
    }
    // The store gets its own secret copy; both plain strings are cleansed when they go out of
    // scope.
    secrets->write(name, secretOf(document.text));
}

// None only when nothing is stored. A malformed document, an invalid base64 blob, an unknown
// protection, a secure_enclave key with no enclave, or a signer constructor that throws all become
// unreadableKey.
std::shared_ptr<const CollectorSigner> DeviceIdentityStore::loadKey(const std::string& name) const {
    const std::optional<SecretBytes> stored = secrets->read(name);
    if (!stored) return nullptr;
    std::string protection;
    std::optional<Bytes> blob;
    try {
        const JSONValue document = JCS::parseText(textOf(*stored));
        const auto* p = document.member("protection");
        const auto* b = document.member("blob");
        if (!p || !b || !p->ifString() || !b->ifString())
            throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
        protection = *p->ifString();
        blob = Base64::decode(*b->ifString());
    } catch (const DeviceIdentityError&) {
        throw;
    } catch (const std::exception&) {
        throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
    }
    if (!blob) throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
    const SecretBytes keyBytes(std::move(*blob));
    try {
        if (protection == "software") return std::make_shared<SoftwareP256Signer>(keyBytes);
        if (protection == "secure_enclave" && enclave) {
            const auto view = keyBytes.reveal();
            return std::make_shared<SecureEnclaveP256Signer>(enclave, Bytes(view.begin(), view.end()));
        }
    } catch (const std::exception&) {
    }
    throw DeviceIdentityError(DeviceIdentityError::Case::unreadableKey);
}

std::shared_ptr<const CollectorSigner> DeviceIdentityStore::loadOrMakeDeviceKey() const {
    // An unreadable stored key throws here instead of being replaced; a new key is made and stored
    // only when none is stored.
    if (auto key = loadDeviceKey()) return key;
    auto key = makeKey();
    storeKey(*key, deviceKeyName);
    return key;
}

std::optional<DeviceCredential> DeviceIdentityStore::loadCredential() const {
    const std::optional<SecretBytes> stored = secrets->read(credentialName);
    if (!stored) return std::nullopt;
    try {
        // Parsed where it is stored: no plain copy of the document is made.
        const auto bytes = stored->reveal();
        return DeviceCredential::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        // Any decoding failure becomes unreadableCredential; a missing item is none instead.
        throw DeviceIdentityError(DeviceIdentityError::Case::unreadableCredential);
    }
}

void DeviceIdentityStore::saveCredential(const DeviceCredential& credential) const {
    secrets->write(credentialName, credential.encode());
}

void DeviceIdentityStore::saveIdentity(const EnrollResponse& response, const CollectorSigner& signer,
                                       std::chrono::system_clock::time_point now) const {
    if (response.keyId != signer.keyID()) throw DeviceIdentityError(DeviceIdentityError::Case::keyMismatch);
    // The key is written before the credential, so a crash between the two leaves the credential
    // from before, or none on a first enrolment.
    storeKey(signer, deviceKeyName);
    saveCredential({response.deviceId, response.credential, response.keyId, RFC3339::string(now)});
}

void DeviceIdentityStore::finishPendingRotation() const {
    std::shared_ptr<const CollectorSigner> next;
    try {
        // An unreadable next key is left in place, and no next key means no rotation is pending.
        next = loadKey(nextKeyName);
    } catch (const std::exception&) {
        return;  // an unreadable next key stays where it is
    }
    if (!next) return;
    // An unreadable credential throws from here, before any item changes.
    const std::optional<DeviceCredential> credential = loadCredential();
    // The credential already names the next key: the rotation passed its commit point but the key
    // was not moved yet, so the move and clean-up are done again here.
    if (credential && credential->keyId == next->keyID()) {
        if (const auto bytes = secrets->read(nextKeyName)) {
            secrets->write(deviceKeyName, *bytes);
            secrets->delete_(nextKeyName);
            secrets->delete_(rotationRequestName);
        }
        return;
    }
    // A request for this key still waiting for the server's definite answer
    // keeps the key: the server may already hold it.
    if (const auto kept = secrets->read(rotationRequestName)) {
        const auto request = KeptRequest::decode(*kept);
        if (request && request->keyId == next->keyID()) return;
    }
    // A next key that no credential names and no matching kept request keeps is dropped together
    // with any request that does not decode or names another key.
    secrets->delete_(nextKeyName);
    secrets->delete_(rotationRequestName);
}

std::optional<DeviceIdentity> DeviceIdentityStore::loadIdentity() const {
    finishPendingRotation();
    auto credential = loadCredential();
    if (!credential) return std::nullopt;
    auto key = loadKey(deviceKeyName);
    if (!key) return std::nullopt;
    // A credential issued for a key other than the stored device key is an error, not none.
    if (credential->keyId != key->keyID()) throw DeviceIdentityError(DeviceIdentityError::Case::keyMismatch);
    return DeviceIdentity{std::move(key), std::move(*credential)};
}

bool DeviceIdentityStore::isDefiniteRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CollectorClientError& e) {
        if (e.errorCase() != CollectorClientError::Case::server) return false;
        const auto s = e.status();
        // For example, 400, 401 and 404 are refusals, while 408, 409, 429, every 5xx status and
        // failures that are not server answers keep the request and the next key for a resend.
        return s >= 400 && s <= 499 && s != 408 && s != 409 && s != 429;
    } catch (...) {
        return false;
    }
}

DeviceCredential DeviceIdentityStore::rotateKey(CollectorClient& client, const Clock& now) const {
    const RotationSender send = [&client](const std::string& body, const std::string& idempotencyKey) {
        return client.sendForSecret<RotateResponse>({"POST", "/credentials/rotate", body, true, idempotencyKey});
    };
    DeviceCredential credential = rotateKey(send, now);
    // The client switches to the new credential only once rotateKey has saved it and moved the
    // key.
    client.setCredential(credential.credential);
    return credential;
}

DeviceCredential DeviceIdentityStore::rotateKey(const RotationSender& send, const Clock& now) const {
    // This also finishes a rotation whose credential was already saved before the current identity
    // is read.
    const std::optional<DeviceIdentity> identity = loadIdentity();
    if (!identity) throw DeviceIdentityError(DeviceIdentityError::Case::unreadableCredential);

    // A request still waiting for its answer is sent again, byte for byte.
    std::shared_ptr<const CollectorSigner> next;
    std::optional<KeptRequest> request;
    if (const auto kept = secrets->read(rotationRequestName)) {
        request = KeptRequest::decode(*kept);
        std::shared_ptr<const CollectorSigner> stored;
        try {
            stored = loadKey(nextKeyName);
        } catch (const std::exception&) {
        }
        // The kept request is reused only when it decodes and the stored next key loads with the
        // id it names; otherwise a new key and request replace both.
        if (request && stored && stored->keyID() == request->keyId) next = stored;
        else request.reset();
    }
    if (!next) {
        next = makeKey();
        // Stored before the request is kept, so a crash between the two leaves a next key with no
        // request, which finishPendingRotation then drops.
        storeKey(*next, nextKeyName);
        const std::string at = RFC3339::string(now());
        const JSONValue body = JCS::encodeValue(RotateBody(identity->credential.deviceId, *next, at));
        const std::string digest = CollectorDigest::jsonDigest(body);
        // The new key signs what the envelope's signature signs: proof that the
        // device holds both keys.
        const Bytes proof = next->sign(CollectorSignature::signingInput(SigningPurpose::rotate, digest));
        JSONObject proofObject;
        proofObject.set("alg", JSONValue("ES256"));
        proofObject.set("key_id", JSONValue(next->keyID()));
        proofObject.set("value", JSONValue(Base64URL::encode(proof)));
        JSONObject extra;
        extra.set("new_key_signature", JSONValue(std::move(proofObject)));
        const SignedObject envelope =
            CollectorSignature::sign(body, SigningPurpose::rotate, *identity->signer, at, std::move(extra));
        // The idempotency key and the exact canonical envelope text are saved before the first
        // send, so every resend after a crash or lost answer is identical byte for byte.
        request = KeptRequest{next->keyID(), UUIDv7::now(), envelope.canonicalData()};
        secrets->write(rotationRequestName, request->encode());
    }

    RotateResponse response;
    try {
        response = send(request->body, request->idempotencyKey);
    } catch (...) {
        // Only a definite refusal drops the request and the next key; failures of that clean-up
        // are ignored, so the send's own error is the one rethrown.
        if (isDefiniteRefusal(std::current_exception())) {
            try {
                secrets->delete_(rotationRequestName);
                secrets->delete_(nextKeyName);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    if (response.keyId != next->keyID()) {
        // A definite answer that names another key: the request is not sent
        // again, and the next loading discards the next key.
        try {
            secrets->delete_(rotationRequestName);
        } catch (const std::exception&) {
        }
        throw DeviceIdentityError(DeviceIdentityError::Case::keyMismatch);
    }

    // The credential keeps the current device id; its issued time is when this device stored it,
    // not the server's.
    DeviceCredential credential{identity->credential.deviceId, response.credential, response.keyId,
                                RFC3339::string(now())};
    // The commit point. Until it is passed the request stays kept, so a crash
    // here is mended by sending it again and getting the same answer.
    saveCredential(credential);
    // Copied as stored bytes under the device-key name; when nothing is found the move is skipped.
    if (const auto bytes = secrets->read(nextKeyName)) {
        secrets->write(deviceKeyName, *bytes);
        secrets->delete_(nextKeyName);
    }
    // Deleted last: until here a crash leaves the request, and finishPendingRotation completes the
    // move because the credential already names the next key.
    secrets->delete_(rotationRequestName);
    return credential;
}

std::optional<DeviceIdentityStore::RevokedWord> DeviceIdentityStore::RevokedWord::parse(std::string_view text) noexcept {
    try {
        const auto cut = text.find('\n');
        // For example, "d1\nT" gives deviceID "d1" and revokedAt "T", and "d1\n" gives an empty
        // time. "\nT", text with no newline or a second one, and text over 512 bytes give none,
        // and the catch turns a failed string copy into none too.
        if (cut == std::string_view::npos || cut == 0 || text.size() > 512) return std::nullopt;
        if (text.find('\n', cut + 1) != std::string_view::npos) return std::nullopt;
        return RevokedWord{std::string(text.substr(0, cut)), std::string(text.substr(cut + 1))};
    } catch (...) {
        return std::nullopt;
    }
}

void DeviceIdentityStore::recordRevoked(const RevokedWord& word) const {
    secrets->write(revokedName, secretOf(word.encoded()));
}

std::optional<DeviceIdentityStore::RevokedWord> DeviceIdentityStore::revokedWord() const {
    const std::optional<SecretBytes> stored = secrets->read(revokedName);
    if (!stored) return std::nullopt;
    // A stored word that does not parse gives none instead of an error.
    return RevokedWord::parse(textOf(*stored));
}

void DeviceIdentityStore::deleteRevokedWord() const { secrets->delete_(revokedName); }

void DeviceIdentityStore::deleteCredential() const { secrets->delete_(credentialName); }

void DeviceIdentityStore::deleteKeys() const {
    // The request goes first, so a delete that fails part way leaves at most a next key with no
    // request, which finishPendingRotation drops.
    secrets->delete_(rotationRequestName);
    secrets->delete_(nextKeyName);
    secrets->delete_(deviceKeyName);
}

}  // namespace orvo
