#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Client/UploadSession.h"
#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/FreezeBodies.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/ManifestResponse.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/SecretBytes.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The HTTPS client of the collector API. Every operation builds its body, then
// sends it through one routine (send) that forms the URL, sets the headers,
// mints the Idempotency-Key, retries with back-off, maps the server's error body
// to CollectorClientError and decodes the answer.
//
// Thread safety: the client may be shared by several threads. Its state (the
// credential and the freeze keys) is guarded by one mutex that is never held
// across a request or a wait, so several requests of one client can be in flight
// at once. The client writes no log lines and keeps nothing on disk.
class CollectorClient {
public:
    // One call of send. The path begins with "/" and is appended to the base URL
    // text as it is; operations percent-encode identifiers they put in it.
    struct Request {
        std::string method;                        // "GET" or "POST"
        std::string path;
        std::optional<std::string> body;           // already encoded JSON text
        bool authenticated = true;
        std::optional<std::string> idempotencyKey; // sent instead of a freshly minted key (POST only)
        // JSON text in pieces, sent as they are instead of `body` when there are any (the caller keeps them).
        std::vector<std::string_view> bodyPieces = {};
        // It settles what was already sent (an upload's completion): it carries
        // the settling cancellation when one is set (see settleWith).
        bool settles = false;
    };

    // baseURL must pass isAllowedServerURL (checked for every request: a refused
    // or unparsable URL fails with malformedResponse before anything is sent).
    // maxAttempts absent: no limit. `sleep` waits between attempts and may throw
    // (CancelledError) to end the call. Requests carry `cancellation` when given.
    // Throws std::invalid_argument when the credential holds CR, LF or NUL.
    CollectorClient(std::string baseURL, std::optional<SecretText> credential, std::shared_ptr<HTTPSession> session,
                    std::optional<std::int64_t> maxAttempts, SleepOperation sleep,
                    std::optional<CancellationToken> cancellation = std::nullopt);

    // What became of one attempt of a request, told to whoever keeps the
    // custodian informed (the client itself writes nothing).
    struct Attempt {
        enum class Outcome {
            answered,         // a 2xx answer
            transportFailed,  // no HTTP answer: `transport` says why
            refused,          // a non-2xx answer: `status` and `code`
        };
        Outcome outcome = Outcome::answered;
        std::optional<HTTPTransportError::Kind> transport;
        HTTPTransportError::Cause cause = HTTPTransportError::Cause::unspecified;
        std::string detail;  // the transport error's own text
        std::int64_t status = 0;
        std::optional<std::string> code;
        bool retrying = false;  // another attempt follows after a wait
    };
    // Called on the requesting thread after every attempt; must not throw.
    using AttemptObserver = std::function<void(const Attempt&)>;

    const std::string& baseURL() const noexcept { return baseURL_; }
    // Set before the client's first request.
    void observeAttempts(AttemptObserver observer) { observer_ = std::move(observer); }
    // Requests that settle what was already sent (an upload's completion)
    // carry this token instead of the client's own, so that the program may
    // let their answer arrive for a while after it was told to stop. Once the
    // client's own cancellation ends its waits, such a request whose answer
    // was lost is asked again after at most settlingRetryNanoseconds, until
    // this token is cancelled. `unanswered` (none: not counted) counts these
    // requests from their first attempt until they are answered or given up,
    // waits between attempts included. Set before the client's first request.
    void settleWith(CancellationToken token, std::shared_ptr<std::atomic<std::int64_t>> unanswered = {}) {
        settling_ = std::move(token);
        unansweredSettling_ = std::move(unanswered);
    }
    static constexpr std::uint64_t settlingRetryNanoseconds = 500'000'000;

    // The firm revoked the device: whatever request of this client was
    // answered 401 "device_revoked" (or such an answer told by noteRefused).
    // From that answer on the client sends nothing more: its cancellation is
    // cancelled at once (the requests and transfers in flight end, none
    // begins), and every later request fails with that same refusal without
    // being sent.
    bool revoked() const noexcept { return revoked_; }
    // Called once, on the thread that heard the revocation (at once when it
    // was heard already); may be added at any time, must not throw.
    void onRevoked(std::function<void()> listener);
    std::optional<SecretText> credential() const;
    // Throws std::invalid_argument for a credential holding CR, LF or NUL: it
    // could never be sent as a header.
    void setCredential(std::optional<SecretText> credential);

    // --- The collector API ---------------------------------------------------
    // Every operation throws CollectorClientError, the session's HTTPTransportError
    // (after the retries), or the sleep's error (CancelledError).

    // POST "/enroll", without credential. The link gives only its token; the
    // request goes to baseURL whatever host the link names. On success the
    // client's credential becomes the answer's.
    EnrollResponse enroll(const SecretText& link, const CollectorSigner& signer, const std::string& platform,
                          const std::string& osVersion, const std::string& tool, const std::string& deviceLabel,
                          const std::optional<std::string>& home, const std::optional<std::string>& accountID);
    // GET "/scope".
    ScopeStateResponse fetchScope();
    // POST "/scope/<version>/ack"; a 2xx with an empty body gives JSON null.
    JSONValue acknowledgeScope(const std::string& deviceID, const ScopeBlock& scope, const CollectorSigner& signer);
    // POST "/credentials/rotate", signed by the current key with the new key's
    // proof. On success the client's credential becomes the answer's.
    RotateResponse rotateCredential(const std::string& deviceID, const CollectorSigner& currentSigner,
                                    const CollectorSigner& newSigner);
    // POST "/manifests" with the caller's signed manifest envelope; with an
    // idempotency key, that key instead of a fresh one (a part sent again after
    // a stop carries the key it was first sent with).
    ManifestResponse submitManifest(const SignedObject& manifest,
                                    const std::optional<std::string>& idempotencyKey = std::nullopt);
    // The same with the envelope's canonical text given in pieces (as the
    // queue keeps a part), sent from them: no copy of the whole is made.
    ManifestResponse submitManifest(const std::vector<std::string_view>& canonicalText,
                                    const std::optional<std::string>& idempotencyKey);
    // POST "/manifests/<id>/entries/<ordinal>/upload".
    UploadSession beginUpload(const std::string& manifestID, std::int64_t ordinal);
    // POST "/manifests/<id>/entries/<ordinal>/complete"; with an idempotency
    // key, that key instead of a fresh one (a completion asked again after a
    // lost answer, also by a later run, carries the key it was first sent with).
    CompleteResponse completeUpload(const std::string& manifestID, std::int64_t ordinal, const CompleteBody& body,
                                    const std::optional<std::string>& idempotencyKey = std::nullopt);
    // POST "/snapshots" with the caller's signed freeze request; every request of
    // this client for one freeze key carries the same Idempotency-Key.
    FreezeRequestStatus requestSnapshot(const SignedObject& freezeRequest, const std::string& freezeKey);
    // The same with the Idempotency-Key the caller kept for this freeze key
    // (from an earlier run); later requests for the freeze key carry it too.
    FreezeRequestStatus requestSnapshot(const SignedObject& freezeRequest, const std::string& freezeKey,
                                        const std::string& idempotencyKey);
    // The Idempotency-Key the requests for this freeze key carry (minted on first use).
    std::string freezeIdempotencyKey(const std::string& freezeKey) { return idempotencyKeyForFreeze(freezeKey); }
    // GET "/snapshots/<id>".
    FreezeResult fetchSnapshot(const std::string& freezeRequestID);
    // POST "/heartbeat".
    HeartbeatResponse sendHeartbeat(const HeartbeatBody& body);

    // --- Requests made beside the client ------------------------------------
    // A content transfer goes to the upload endpoint without the client, yet
    // it waits as the client's own requests wait and within the same bound:
    // its outcomes are told to the observer as attempts, and a failure that
    // may pass is waited out with the client's back-off.

    // Tells the observer that a request beside the client was answered (a
    // chunk or part accepted); a bound on waiting starts again.
    void noteAnswered() const noexcept;
    // Tells the observer that a request beside the client was refused for
    // good; a revocation among them stops the client as its own would.
    void noteRefused(std::int64_t status, const std::optional<std::string>& code) const noexcept;
    // Tells the observer of a failure that may pass (attempt `attempt`, from
    // 1) and waits before the next attempt: the server's delay when it asked
    // for one (up to maxServerDelaySeconds), else backoffDelay. The wait is
    // slept in slices of at most retrySliceNanoseconds; between them
    // `keepWaiting` (none: always) is asked, and a false answer ends the wait
    // with CancelledError. Returns false, without waiting, once the client's
    // attempts are used up. The sleep's own error (CancelledError when the
    // run is stopped or its bound is over) passes through.
    bool waitToRetry(Attempt failed, std::int64_t attempt, std::optional<std::uint64_t> serverDelaySeconds,
                     const std::function<bool()>& keepWaiting) const;
    static constexpr std::uint64_t retrySliceNanoseconds = 250'000'000;

    // --- The request routine -------------------------------------------------

    // Sends one request with retries and decodes a 2xx body into Response (a
    // record with static fromJSON, or JSONValue, for which an empty body is null).
    template <class Response>
    Response send(const Request& request) {
        return decodeBody<Response>(sendForBody(request));
    }
    // The same for an answer that carries a secret (a credential): the
    // answer's text and every text of its JSON are wiped once it is decoded.
    // Only the decoded record keeps the secret.
    template <class Response>
    Response sendForSecret(const Request& request) {
        std::string body = sendForBody(request);
        return decodeSecretBody<Response>(body);
    }

    // The back-off before attempt n + 1: uniform over [0, min(2^(n-1), 300)] s, in nanoseconds.
    static std::uint64_t backoffDelay(std::int64_t attempt);
    // The same for a given draw r in 0 ... 2^53 (2^53 gives the cap itself).
    static std::uint64_t backoffDelay(std::int64_t attempt, std::uint64_t draw);
    // The wait before retrying an answer: the error body's retry_after_s when it
    // is 0 or more, else a numeric "Retry-After" header, else backoffDelay. A
    // server's delay is honoured up to maxServerDelaySeconds.
    static std::uint64_t retryDelay(const CollectorErrorBody* errorBody, const HTTPResponse& response, std::int64_t attempt);
    // "Retry-After" as whole seconds: optional "+", then ASCII digits only; "-"
    // only before all-zero digits (giving 0). Absent for anything else.
    static std::optional<std::uint64_t> parseRetryAfter(std::string_view value);

    static constexpr std::uint64_t maxServerDelaySeconds = 3600;
    static constexpr std::int64_t maxConflictAttempts = 5;

private:
    // With secretBody, that is sent instead of request.body and no plain copy of it is left behind.
    std::string sendForBody(const Request& request, const SecretBytes* secretBody = nullptr);
    std::string idempotencyKeyForFreeze(const std::string& freezeKey);
    // The answer said the device is revoked: cancels and tells the listeners, once.
    void hearRevocation() const noexcept;
    void storeReturnedCredential(const SecretText& credential);

    template <class Response>
    static Response decodeBody(const std::string& body) {
        if constexpr (std::is_same_v<Response, JSONValue>) {
            if (body.empty()) return JSONValue();
            try {
                return readResponseJSON(body);
            } catch (const std::exception&) {
                throw CollectorClientError::malformedResponse();
            }
        } else {
            try {
                return Response::fromJSON(readResponseJSON(body));
            } catch (const std::exception&) {
                throw CollectorClientError::malformedResponse();
            }
        }
    }

    // Wipes the answer's text and every text of its parsed JSON.
    static void wipeAnswer(std::string& body, const JSONValue& json) noexcept;

    template <class Response>
    static Response decodeSecretBody(std::string& body) {
        struct Wipe {
            std::string& body;
            JSONValue json;
            ~Wipe() { wipeAnswer(body, json); }
        } wipe{body, JSONValue()};
        try {
            wipe.json = readResponseJSON(body);
            return Response::fromJSON(wipe.json);
        } catch (const std::exception&) {
            throw CollectorClientError::malformedResponse();
        }
    }

    const std::string baseURL_;
    const std::shared_ptr<HTTPSession> session_;
    const std::optional<std::int64_t> maxAttempts_;
    const SleepOperation sleep_;
    const std::optional<CancellationToken> cancellation_;
    std::optional<CancellationToken> settling_;
    std::shared_ptr<std::atomic<std::int64_t>> unansweredSettling_;
    AttemptObserver observer_;

    mutable std::mutex mutex_;
    std::optional<SecretText> credential_;          // guarded by mutex_
    std::map<std::string, std::string> freezeKeys_; // freeze key -> Idempotency-Key; guarded by mutex_
    mutable std::atomic<bool> revoked_ = false;     // set under mutex_, read anywhere
    mutable std::vector<std::function<void()>> revokedListeners_;  // guarded by mutex_
};

}  // namespace orvo
