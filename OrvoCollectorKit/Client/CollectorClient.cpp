#include "OrvoCollectorKit/Client/CollectorClient.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "OrvoCollectorKit/Client/EnrollmentLink.h"
#include "OrvoCollectorKit/Client/PlatformJSON.h"
#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {
namespace {

constexpr std::uint64_t two53 = 1ull << 53;
// The refusal that says the firm revoked the device.
constexpr std::string_view revokedCode = "device_revoked";
constexpr std::uint64_t nanosecondsPerSecond = 1000000000ull;

// A draw uniform over 0 ... 2^53, both ends included (2^53 + 1 values).
std::uint64_t drawUniform53() {
    for (;;) {
        std::uint64_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
            throw std::runtime_error("system random generator failed");
        r &= (two53 << 1) - 1;  // 54 bits: 0 ... 2^54 - 1
        if (r <= two53) return r;
    }
}

// The canonical envelope text with the token as the value of its empty
// "enrollment_token" member. Token characters need no JSON escaping, and the
// member's text cannot occur inside a string value (its quotes would be escaped).
SecretBytes withEnrollmentToken(const std::string& canonical, const SecretText& token) {
    constexpr std::string_view member = "\"enrollment_token\":\"\"";
    const auto at = canonical.find(member);
    if (at == std::string::npos || canonical.find(member, at + 1) != std::string::npos)
        throw std::logic_error("enrollment envelope without its token member");
    const std::size_t split = at + member.size() - 1;  // before the closing quote
    const std::string_view secret = token.reveal();
    Bytes out;
    out.reserve(canonical.size() + secret.size());  // one allocation: no stale copy is freed
    out.insert(out.end(), canonical.begin(), canonical.begin() + static_cast<std::ptrdiff_t>(split));
    out.insert(out.end(), secret.begin(), secret.end());
    out.insert(out.end(), canonical.begin() + static_cast<std::ptrdiff_t>(split), canonical.end());
    return SecretBytes(std::move(out));
}

// A body read from the caller's pieces, in order, from the first byte.
HTTPStreamingBody streamedPieces(const std::vector<std::string_view>& pieces) {
    std::uint64_t length = 0;
    for (const std::string_view piece : pieces) length += piece.size();
    struct Cursor {
        std::size_t piece = 0;
        std::size_t offset = 0;
    };
    auto cursor = std::make_shared<Cursor>();
    return HTTPStreamingBody{length, [&pieces, cursor](std::uint8_t* buffer, std::size_t capacity) {
                                 std::size_t filled = 0;
                                 while (filled < capacity && cursor->piece < pieces.size()) {
                                     const std::string_view piece = pieces[cursor->piece];
                                     const std::size_t n = std::min(capacity - filled, piece.size() - cursor->offset);
                                     std::memcpy(buffer + filled, piece.data() + cursor->offset, n);
                                     filled += n;
                                     cursor->offset += n;
                                     if (cursor->offset == piece.size()) {
                                         ++cursor->piece;
                                         cursor->offset = 0;
                                     }
                                 }
                                 return filled;
                             }};
}

void requireSendableCredential(const std::optional<SecretText>& credential) {
    if (credential && !isValidHeaderValue(credential->reveal()))
        throw std::invalid_argument("credential holds a character that cannot be sent in a header");
}

}  // namespace

CollectorClient::CollectorClient(std::string baseURL, std::optional<SecretText> credential,
                                 std::shared_ptr<HTTPSession> session, std::optional<std::int64_t> maxAttempts,
                                 SleepOperation sleep, std::optional<CancellationToken> cancellation)
    : baseURL_(std::move(baseURL)),
      session_(std::move(session)),
      maxAttempts_(maxAttempts),
      sleep_(std::move(sleep)),
      cancellation_(std::move(cancellation)),
      credential_(std::move(credential)) {
    if (!session_) throw std::invalid_argument("collector client without a session");
    if (!sleep_) throw std::invalid_argument("collector client without a sleep operation");
    requireSendableCredential(credential_);
}

std::optional<SecretText> CollectorClient::credential() const {
    std::lock_guard lock(mutex_);
    return credential_;
}

void CollectorClient::setCredential(std::optional<SecretText> credential) {
    requireSendableCredential(credential);
    std::lock_guard lock(mutex_);
    credential_ = std::move(credential);
}

void CollectorClient::storeReturnedCredential(const SecretText& credential) {
    // A credential that could never be sent back is a broken answer; the old one stays.
    if (!isValidHeaderValue(credential.reveal())) throw CollectorClientError::malformedResponse();
    std::lock_guard lock(mutex_);
    credential_ = credential;
}

namespace {

void wipeTexts(const JSONValue& value) noexcept {
    if (const std::string* s = value.ifString()) {
        // The value owns its text; only the const view is offered.
        if (!s->empty()) OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
    } else if (const JSONValue::Array* a = value.ifArray()) {
        for (const JSONValue& item : *a) wipeTexts(item);
    } else if (const JSONObject* o = value.ifObject()) {
        for (const auto& member : o->members()) wipeTexts(member.second);
    }
}

}  // namespace

void CollectorClient::wipeAnswer(std::string& body, const JSONValue& json) noexcept {
    if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
    wipeTexts(json);
}

std::string CollectorClient::idempotencyKeyForFreeze(const std::string& freezeKey) {
    std::lock_guard lock(mutex_);
    auto it = freezeKeys_.find(freezeKey);
    if (it == freezeKeys_.end()) it = freezeKeys_.emplace(freezeKey, UUIDv7::now()).first;
    return it->second;
}

// --- Delays -----------------------------------------------------------------

std::uint64_t CollectorClient::backoffDelay(std::int64_t attempt) { return backoffDelay(attempt, drawUniform53()); }

std::uint64_t CollectorClient::backoffDelay(std::int64_t attempt, std::uint64_t draw) {
    const std::int64_t exponent = attempt > 1 ? attempt - 1 : 0;
    const double cap = exponent >= 9 ? 300.0 : std::min(300.0, std::ldexp(1.0, static_cast<int>(exponent)));
    if (draw > two53) draw = two53;
    const double seconds = draw == two53 ? cap : cap * static_cast<double>(draw) * std::ldexp(1.0, -53);
    return static_cast<std::uint64_t>(seconds * 1e9);
}

std::optional<std::uint64_t> CollectorClient::parseRetryAfter(std::string_view value) {
    if (value.empty()) return std::nullopt;
    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;  // beyond 64 bits
        seconds = seconds * 10 + digit;
    }
    if (negative && seconds != 0) return std::nullopt;
    return seconds;
}

std::uint64_t CollectorClient::retryDelay(const CollectorErrorBody* errorBody, const HTTPResponse& response,
                                          std::int64_t attempt) {
    std::optional<std::uint64_t> seconds;
    if (errorBody && errorBody->error.retryAfterS && *errorBody->error.retryAfterS >= 0)
        seconds = static_cast<std::uint64_t>(*errorBody->error.retryAfterS);
    else if (auto header = response.headers.value("Retry-After"))
        seconds = parseRetryAfter(*header);
    if (!seconds) return backoffDelay(attempt);
    // A server's delay is honoured, but never for longer than an hour.
    return std::min(*seconds, maxServerDelaySeconds) * nanosecondsPerSecond;
}

// --- The request routine ----------------------------------------------------

std::string CollectorClient::sendForBody(const Request& call, const SecretBytes* secretBody) {
    // URL: the base text without its outer slashes, then the path, appended as text.
    std::string_view base = baseURL_;
    while (!base.empty() && base.front() == '/') base.remove_prefix(1);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string urlText = std::string(base) + call.path;
    const auto url = URL::parse(urlText);
    if (!url || !isAllowedServerURL(*url)) throw CollectorClientError::malformedResponse();

    HTTPRequest request;
    // The body and the Authorization field may hold a secret (an enrollment
    // token, the credential): wiped when the call ends, however it ends.
    struct Wipe {
        HTTPRequest& request;
        ~Wipe() {
            if (request.body && !request.body->empty()) OPENSSL_cleanse(request.body->data(), request.body->size());
            for (auto& field : request.headers.fields())
                if (!field.second.empty()) OPENSSL_cleanse(const_cast<char*>(field.second.data()), field.second.size());
        }
    } wipe{request};
    request.method = call.method;
    request.url = urlText;
    request.parsedURL = *url;
    request.cancellation = call.settles && settling_ ? settling_ : cancellation_;
    request.maxResponseBytes = maxAnswerBytes;
    request.headers.add("Accept", "application/json");
    if (secretBody) {
        const auto bytes = secretBody->reveal();
        request.body = Bytes(bytes.begin(), bytes.end());
        request.headers.add("Content-Type", "application/json");
    } else if (!call.bodyPieces.empty()) {
        request.headers.add("Content-Type", "application/json");
    } else if (call.body) {
        request.body = Bytes(call.body->begin(), call.body->end());
        request.headers.add("Content-Type", "application/json");
    }
    if (call.authenticated) {
        std::optional<SecretText> credential = this->credential();
        if (!credential) throw CollectorClientError::notEnrolled();
        std::string field = "Bearer ";
        field.reserve(field.size() + credential->size());
        field += credential->reveal();
        request.headers.add("Authorization", std::move(field));
    }
    if (call.method == "POST") {
        const std::string key = call.idempotencyKey ? *call.idempotencyKey : UUIDv7::now();
        if (!isValidHeaderValue(key)) throw std::invalid_argument("idempotency key holds CR, LF or NUL");
        request.headers.add("Idempotency-Key", key);
    }

    std::int64_t attempt = 1;
    const auto attemptRemains = [&] { return !maxAttempts_ || attempt < *maxAttempts_; };
    // A request that settles what was sent is counted until it is answered
    // or given up, so that one cut short by the end of the settling time is
    // said as unconfirmed, also while it waits to be asked again.
    const bool settling = call.settles && settling_.has_value();
    struct Unanswered {
        std::atomic<std::int64_t>* count;
        explicit Unanswered(std::atomic<std::int64_t>* c) : count(c) {
            if (count) ++*count;
        }
        ~Unanswered() {
            if (count) --*count;
        }
        Unanswered(const Unanswered&) = delete;
        Unanswered& operator=(const Unanswered&) = delete;
    } const unanswered(settling ? unansweredSettling_.get() : nullptr);
    // The wait before the next attempt. Once the run's cancellation has ended
    // the client's waits, a settling request whose answer was lost is asked
    // again soon, for as long as the settling token allows.
    const auto waitBeforeNext = [&](std::uint64_t delay) {
        try {
            sleep_(delay);
            return;
        } catch (const CancelledError&) {
            if (!settling || !cancellation_ || !cancellation_->isCancelled() || settling_->isCancelled()) throw;
        }
        settling_->sleepFor(std::min(delay, settlingRetryNanoseconds));
    };
    for (;;) {
        // Not one request after the firm's revocation was heard.
        if (revoked_) throw CollectorClientError::server(401, std::string(revokedCode));
        HTTPResponse response;
        // Pieces are read from their start again for every attempt.
        if (!secretBody && !call.bodyPieces.empty()) request.streamingBody = streamedPieces(call.bodyPieces);
        try {
            response = session_->perform(request);
        } catch (const HTTPTransportError& e) {
            // An answer beyond the bound is a broken answer, not a transport hiccup.
            if (e.kind() == HTTPTransportError::Kind::responseTooLarge) throw CollectorClientError::malformedResponse();
            // A request the session refuses to send would be refused every time,
            // and so would a certificate this computer does not trust or one made
            // out for another name: no retry mends those.
            const bool definite = e.kind() == HTTPTransportError::Kind::invalidRequest ||
                                  e.cause() == HTTPTransportError::Cause::untrustedCertificate ||
                                  e.cause() == HTTPTransportError::Cause::certificateNameMismatch;
            const bool retrying = !definite && attemptRemains();
            if (observer_) {
                Attempt failed;
                failed.outcome = Attempt::Outcome::transportFailed;
                failed.transport = e.kind();
                failed.cause = e.cause();
                failed.detail = e.what();
                failed.retrying = retrying;
                observer_(failed);
            }
            if (!retrying) throw;
            waitBeforeNext(backoffDelay(attempt));
            ++attempt;
            continue;
        }
        if (response.status < 100) throw CollectorClientError::malformedResponse();

        // An answer may carry a secret (a credential): the response's own
        // bytes wipe themselves, and the returned text is the caller's to wipe.
        std::string body(response.body.begin(), response.body.end());
        if (response.status >= 200 && response.status <= 299) {
            if (observer_) observer_(Attempt{});
            return body;
        }

        std::optional<CollectorErrorBody> errorBody;
        try {
            errorBody = CollectorErrorBody::fromJSON(readResponseJSON(body));
        } catch (const std::exception&) {
            // Not an error body: the status alone decides.
        }
        std::optional<std::string> code;
        if (errorBody) code = errorBody->error.code;
        if (response.status == 401 && code == revokedCode) hearRevocation();

        bool retry = false;
        if (response.status == 429 || (response.status >= 500 && response.status <= 599)) {
            retry = attemptRemains();
        } else if (response.status == 409 && code == "idempotency_in_progress") {
            retry = attemptRemains();
        } else if (response.status == 409 && code == "idempotency_conflict") {
            retry = attempt < maxConflictAttempts && attemptRemains();
        }
        if (observer_) {
            Attempt refused;
            refused.outcome = Attempt::Outcome::refused;
            refused.status = response.status;
            refused.code = code;
            refused.retrying = retry;
            observer_(refused);
        }
        if (!retry) throw CollectorClientError::server(response.status, std::move(code));
        waitBeforeNext(retryDelay(errorBody ? &*errorBody : nullptr, response, attempt));
        ++attempt;
    }
}

// --- Requests made beside the client ---------------------------------------

void CollectorClient::noteAnswered() const noexcept {
    // The observer must not throw, here as after every other attempt.
    if (observer_) observer_(Attempt{});
}

void CollectorClient::noteRefused(std::int64_t status, const std::optional<std::string>& code) const noexcept {
    if (status == 401 && code == revokedCode) hearRevocation();
    if (!observer_) return;
    Attempt refused;
    refused.outcome = Attempt::Outcome::refused;
    refused.status = status;
    refused.code = code;
    observer_(refused);
}

void CollectorClient::onRevoked(std::function<void()> listener) {
    {
        std::lock_guard lock(mutex_);
        if (!revoked_) {
            revokedListeners_.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

void CollectorClient::hearRevocation() const noexcept {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        if (revoked_) return;
        revoked_ = true;
        listeners = revokedListeners_;
    }
    // First: whatever is in flight ends now, and nothing new begins.
    try {
        if (cancellation_) cancellation_->cancel();
    } catch (...) {
        // Later requests are still refused by the flag.
    }
    for (const auto& listener : listeners) {
        try {
            listener();
        } catch (...) {
            // A listener must not throw; the cancellation has done the work.
        }
    }
}

bool CollectorClient::waitToRetry(Attempt failed, std::int64_t attempt, std::optional<std::uint64_t> serverDelaySeconds,
                                  const std::function<bool()>& keepWaiting) const {
    failed.retrying = !maxAttempts_ || attempt < *maxAttempts_;
    if (observer_) observer_(failed);
    if (!failed.retrying) return false;
    std::uint64_t left = serverDelaySeconds ? std::min(*serverDelaySeconds, maxServerDelaySeconds) * nanosecondsPerSecond
                                            : backoffDelay(attempt);
    for (;;) {
        if (cancellation_) cancellation_->throwIfCancelled();
        if (keepWaiting && !keepWaiting()) throw CancelledError();
        const std::uint64_t slice = std::min(left, retrySliceNanoseconds);
        // Even a wait of nothing goes through the sleep, which keeps the bound.
        sleep_(slice);
        left -= slice;
        if (left == 0) break;
    }
    if (keepWaiting && !keepWaiting()) throw CancelledError();
    return true;
}

// --- The collector API ------------------------------------------------------

EnrollResponse CollectorClient::enroll(const SecretText& link, const CollectorSigner& signer,
                                       const std::string& platform, const std::string& osVersion,
                                       const std::string& tool, const std::string& deviceLabel,
                                       const std::optional<std::string>& home,
                                       const std::optional<std::string>& accountID) {
    const SecretText token = EnrollmentLink::parse(link);
    const std::string now = RFC3339::now();
    const EnrollBody body(token.reveal(), signer, platform, osVersion, tool, deviceLabel, now, home, accountID);
    // The envelope is made with an empty token, which is put in only in a
    // buffer that wipes itself: no JSON value or text keeps the secret.
    JSONObject extra;
    extra.set("enrollment_token", JSONValue(std::string()));
    const SignedObject envelope =
        CollectorSignature::sign(JCS::encodeValue(body), SigningPurpose::enroll, signer, now, std::move(extra));
    const SecretBytes requestBody = withEnrollmentToken(envelope.canonicalData(), token);
    std::string answer = sendForBody({"POST", "/enroll", std::nullopt, false, std::nullopt}, &requestBody);
    EnrollResponse response = decodeSecretBody<EnrollResponse>(answer);
    storeReturnedCredential(response.credential);
    return response;
}

ScopeStateResponse CollectorClient::fetchScope() {
    return send<ScopeStateResponse>({"GET", "/scope", std::nullopt, true, std::nullopt});
}

JSONValue CollectorClient::acknowledgeScope(const std::string& deviceID, const ScopeBlock& scope,
                                            const CollectorSigner& signer) {
    const std::string now = RFC3339::now();
    const ScopeAckBody body(deviceID, scope.version, scope.digest, now);
    const SignedObject envelope = CollectorSignature::sign(JCS::encodeValue(body), SigningPurpose::scopeAck, signer, now);
    return send<JSONValue>({"POST", "/scope/" + std::to_string(scope.version) + "/ack", envelope.canonicalData(), true,
                            std::nullopt});
}

RotateResponse CollectorClient::rotateCredential(const std::string& deviceID, const CollectorSigner& currentSigner,
                                                 const CollectorSigner& newSigner) {
    const std::string now = RFC3339::now();
    const JSONValue body = JCS::encodeValue(RotateBody(deviceID, newSigner, now));
    const std::string digest = CollectorDigest::jsonDigest(body);
    // The new key signs the same input as the envelope signature: proof that
    // the device holds both keys.
    const Bytes proof = newSigner.sign(CollectorSignature::signingInput(SigningPurpose::rotate, digest));
    JSONObject proofObject;
    proofObject.set("alg", JSONValue("ES256"));
    proofObject.set("key_id", JSONValue(newSigner.keyID()));
    proofObject.set("value", JSONValue(Base64URL::encode(proof)));
    JSONObject extra;
    extra.set("new_key_signature", JSONValue(std::move(proofObject)));
    const SignedObject envelope =
        CollectorSignature::sign(body, SigningPurpose::rotate, currentSigner, now, std::move(extra));
    RotateResponse response =
        sendForSecret<RotateResponse>({"POST", "/credentials/rotate", envelope.canonicalData(), true, std::nullopt});
    storeReturnedCredential(response.credential);
    return response;
}

ManifestResponse CollectorClient::submitManifest(const SignedObject& manifest,
                                                 const std::optional<std::string>& idempotencyKey) {
    // Sent as the pieces of a part written a piece at a time are: one path for both.
    const std::string text = manifest.canonicalData();
    return submitManifest(std::vector<std::string_view>{text}, idempotencyKey);
}

ManifestResponse CollectorClient::submitManifest(const std::vector<std::string_view>& canonicalText,
                                                 const std::optional<std::string>& idempotencyKey) {
    return send<ManifestResponse>({"POST", "/manifests", std::nullopt, true, idempotencyKey, canonicalText});
}

UploadSession CollectorClient::beginUpload(const std::string& manifestID, std::int64_t ordinal) {
    const std::string path =
        "/manifests/" + percentEncodePathSegment(manifestID) + "/entries/" + std::to_string(ordinal) + "/upload";
    return send<UploadSession>({"POST", path, JCS::encodeCanonical(BeginUploadBody()), true, std::nullopt});
}

CompleteResponse CollectorClient::completeUpload(const std::string& manifestID, std::int64_t ordinal,
                                                 const CompleteBody& body,
                                                 const std::optional<std::string>& idempotencyKey) {
    const std::string path =
        "/manifests/" + percentEncodePathSegment(manifestID) + "/entries/" + std::to_string(ordinal) + "/complete";
    Request call{"POST", path, PlatformJSON::write(body.toJSON()), true, idempotencyKey};
    call.settles = true;
    return send<CompleteResponse>(call);
}

FreezeRequestStatus CollectorClient::requestSnapshot(const SignedObject& freezeRequest, const std::string& freezeKey) {
    const std::string key = idempotencyKeyForFreeze(freezeKey);
    return send<FreezeRequestStatus>({"POST", "/snapshots", freezeRequest.canonicalData(), true, key});
}

FreezeRequestStatus CollectorClient::requestSnapshot(const SignedObject& freezeRequest, const std::string& freezeKey,
                                                     const std::string& idempotencyKey) {
    {
        std::lock_guard lock(mutex_);
        freezeKeys_.insert_or_assign(freezeKey, idempotencyKey);
    }
    return send<FreezeRequestStatus>({"POST", "/snapshots", freezeRequest.canonicalData(), true, idempotencyKey});
}

FreezeResult CollectorClient::fetchSnapshot(const std::string& freezeRequestID) {
    return send<FreezeResult>(
        {"GET", "/snapshots/" + percentEncodePathSegment(freezeRequestID), std::nullopt, true, std::nullopt});
}

HeartbeatResponse CollectorClient::sendHeartbeat(const HeartbeatBody& body) {
    return send<HeartbeatResponse>({"POST", "/heartbeat", PlatformJSON::write(body.toJSON()), true, std::nullopt});
}

}  // namespace orvo
