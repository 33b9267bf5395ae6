/*
 * Runs the device side of the live-search relay. run() loops: while collection is paused it stays
 * away; otherwise it connects with the current credential and sends hello, then serve() receives
 * frames and passes each to handle(). handle() routes signed "query" and "prioritise" frames to
 * handleQuery and handlePrioritise. These verify the frame against the stored server keys and
 * write the query log before building each reply. A keepalive thread lives for each served
 * connection. The seen-id set and the one-minute window that rate-limits unverified frames are
 * shared state, changed only while handling_ is held. A failed connect backs off exponentially
 * with jitter.
 */
#include "OrvoCollectorKit/Live/RelayClient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <random>
#include <thread>

#include <openssl/crypto.h>

#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Live/FTSGrammar.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/InternetDateTime.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"

namespace orvo {

namespace {

// A verified query's body must carry exactly this "spec", and every signed result is stamped with
// it.
constexpr const char* specTag = "quintar-collector/1";
// A query's "limit" outside 1..maxLimit is refused with code "limit".
constexpr std::int64_t maxLimit = 200;

// An absent value becomes JSON null, not an omitted member.
JSONValue optionalText(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue(); }

// Yields null both when the member is missing and when it is not a string, so callers treat a
// wrongly typed member as absent.
const std::string* stringMember(const JSONObject& object, std::string_view name) {
    const JSONValue* value = object.find(name);
    return value ? value->ifString() : nullptr;
}

// False for a missing or non-string member, so an unmatched field never equals an empty expected
// value by accident.
bool stringEquals(const JSONObject& object, std::string_view name, const std::string& expected) {
    const std::string* value = stringMember(object, name);
    return value && *value == expected;
}

}  // namespace

// Built once on the first call. The transparent comparator lets callers look codes up by
// string_view without building a string.
const std::set<std::string, std::less<>>& RelayClient::refusalCodes() {
    static const std::set<std::string, std::less<>> codes{"paused", "grammar", "bad_signature", "index_unavailable",
                                                         "limit"};
    return codes;
}

// Construction fails before any connection is tried when apiBase yields no relay address. Empty
// timing or clock members are then replaced with the system ones, so later code may dereference
// them freely.
RelayClient::RelayClient(Parts parts) : parts_(std::move(parts)) {
    const auto url = socketURL(parts_.apiBase);
    if (!url) throw RelayError(RelayError::Code::notWebSocketURL);
    socketURL_ = *url;
    if (!parts_.timing) parts_.timing = std::make_shared<SystemRelayTiming>();
    if (!parts_.now) parts_.now = [] { return Clock::now(); };
}

std::optional<std::string> RelayClient::socketURL(std::string_view apiBase) {
    const auto base = URL::parse(apiBase);
    if (!base || base->host().empty()) return std::nullopt;
    std::string scheme;
    if (base->scheme() == "https") {
        scheme = "wss";
    } else if (base->scheme() == "http" && isLoopbackHost(base->host())) {
        scheme = "ws";
    } else {
        return std::nullopt;
    }
    // An absolute path keeps scheme, user information, host and port, and drops query and fragment.
    const auto resolved = base->resolve(socketPath);
    if (!resolved) return std::nullopt;
    const std::string& text = resolved->text();
    // The resolved text starts with its scheme and the first colon, so splicing the new scheme
    // there changes nothing else.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return scheme + text.substr(colon);
}

// The base is 2^attempt seconds with the exponent clamped to 0..20, capped at 300, then scaled by
// the jitter. For example, attempt 3 with jitter 0.5 waits 4 s, and attempt 9 waits 300 × jitter.
// A jitter that is NaN or at least 1 counts as 1, and a negative one as 0.
double RelayClient::backoff(std::int64_t attempt, double jitter) {
    const std::int64_t e = std::clamp<std::int64_t>(attempt, 0, 20);
    const double base = std::min(std::ldexp(1.0, static_cast<int>(e)), 300.0);
    double factor = jitter;
    if (std::isnan(factor) || factor >= 1.0) factor = 1.0;
    if (factor < 0.0) factor = 0.0;
    return factor * base;
}

// Log and frame times come from the injected clock, not the system clock directly.
std::string RelayClient::nowText() const { return RFC3339::string(parts_.now()); }

namespace {

// Inside a handler: whether the exception handled says the firm revoked the device.
bool refusedAsRevoked() {
    // Rethrowing the exception in flight is how its type is examined. This is only valid inside a
    // catch handler: with no active exception the throw ends the program.
    try {
        throw;
    } catch (const RelayError& error) {
        // Only a refusal with status 401 and error code "device_revoked" counts. Any other
        // failure, including another 401, is an ordinary connect failure that is retried.
        return error.code() == RelayError::Code::refused && error.status() == 401 &&
               error.errorCode() == std::optional<std::string>("device_revoked");
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- connection --------------------------------------------------------------

void RelayClient::run(std::stop_token stop) {
    // The stop callback holds its own shared_ptr to the transport, so the transport it closes
    // outlives this frame's plain references.
    RelayTransport& transport = *parts_.transport;
    RelayTiming& timing = *parts_.timing;
    // A stop must also end a receive that waits for the server.
    const std::stop_callback closeOnStop(stop, [transport = parts_.transport] { transport->close(); });
    // Counts consecutive failed connects since the last served connection; it selects the
    // back-off.
    std::int64_t attempt = 0;
    for (;;) {
        if (stop.stop_requested()) {
            transport.close();
            return;
        }
        // Defaults to paused, so an unreadable pause state keeps the device off the relay instead
        // of connecting.
        bool paused = true;
        try {
            paused = parts_.actions->isPaused();
        } catch (...) {
            logCaught(parts_.events, "relay.pause_unreadable");
        }
        if (paused) {
            // No connection is made while paused; the state is read again after each short sleep.
            timing.sleep(pausedRetrySeconds, stop);
            continue;
        }
        try {
            {
                // The secret is copied for the connect call and wiped with OPENSSL_cleanse on both
                // the success and throw paths. A plain overwrite of a dying string could be
                // optimised away.
                std::string bearer(parts_.credential().reveal());
                try {
                    transport.connect(socketURL_, bearer);
                } catch (...) {
                    OPENSSL_cleanse(bearer.data(), bearer.size());
                    throw;
                }
                OPENSSL_cleanse(bearer.data(), bearer.size());
            }
            // Sent inside the same try, so a failed hello is treated like a failed connect and
            // backs off.
            transport.send(helloFrame());
        } catch (...) {
            transport.close();
            // A failure caused by the stop itself is neither logged nor waited on.
            if (stop.stop_requested()) return;
            if (refusedAsRevoked()) {
                // Nothing more is asked of the server: the device is no longer the firm's.
                parts_.events.emit("relay.revoked");
                if (parts_.revoked) parts_.revoked();
                return;
            }
            // Waits, then increments. Attempts 0, 1, 2, … wait up to 1, 2, 4 s, reaching the 300 s
            // cap from attempt 9.
            logCaught(parts_.events, "relay.connect_failed", {{"attempt", CollectorLogValue::count(attempt)}});
            timing.sleep(backoff(attempt, timing.jitter()), stop);
            ++attempt;
            continue;
        }
        try {
            // serve returns normally only on a stop or a pause; the loop top then handles either
            // case, and the back-off starts over.
            serve(stop);
            attempt = 0;
        } catch (...) {
            transport.close();
            if (stop.stop_requested()) return;
            logCaught(parts_.events, "relay.connection_lost");
            // A connection that was up is tried again within a second.
            timing.sleep(backoff(0, timing.jitter()), stop);
            // After a lost connection the first retry waits up to 1 s. If that retry fails, the
            // next waits up to 2 s, continuing the ramp.
            attempt = 1;
        }
    }
}

void RelayClient::serve(std::stop_token stop) {
    RelayTransport& transport = *parts_.transport;
    // Stopped and joined whenever this returns or throws.
    std::jthread keepaliveThread([this](std::stop_token keepaliveStop) { keepalive(keepaliveStop); });
    for (;;) {
        if (stop.stop_requested()) return;
        // Checked before every receive. On a pause the connection is closed and run() waits in its
        // paused loop.
        bool paused = true;
        try {
            paused = parts_.actions->isPaused();
        } catch (...) {
            logCaught(parts_.events, "relay.pause_unreadable");
        }
        if (paused) {
            transport.close();
            return;
        }
        // Blocks until a frame arrives. A receive or send failure throws out of serve, which run()
        // treats as a lost connection.
        const RelayMessage frame = transport.receiveMessage();
        for (const std::string& reply : handle(frame.text, frame.binary)) transport.send(reply);
    }
}

void RelayClient::keepalive(std::stop_token stop) {
    RelayTransport& transport = *parts_.transport;
    RelayTiming& timing = *parts_.timing;
    // Built once for all connections: the canonical JSON text of an application-level ping.
    static const std::string pingFrame = JCS::canonicalString(JSONValue(JSONObject{{"type", "ping"}}));
    for (;;) {
        // sleep reports false on a stop, which ends the keepalive quietly.
        if (!timing.sleep(pingInterval, stop)) return;
        // The pong must come within one interval; a connection whose pongs
        // stall is closed, so that the served receive fails and the client
        // reconnects.
        std::stop_source pingEnded;
        // Both atomics are shared with the pinger thread: answered means the ping succeeded, and
        // ended means the ping call has returned either way.
        std::atomic<bool> answered{false};
        std::atomic<bool> ended{false};
        {
            // Forwards the connection's stop, so the wait below also ends when serving is stopped.
            const std::stop_callback forward(stop, [&pingEnded] { pingEnded.request_stop(); });
            // The ping runs on its own thread, so this thread can time it out.
            std::jthread pinger([&] {
                try {
                    transport.ping();
                    answered = true;
                } catch (...) {
                    // A failure that follows a stop of the connection is expected and not logged.
                    if (!pingEnded.stop_requested()) logCaught(parts_.events, "relay.ping_failed");
                }
                ended = true;
                // Wakes the wait below as soon as the ping returns, so a quick pong does not hold
                // up the loop.
                pingEnded.request_stop();
            });
            timing.sleep(pingInterval, pingEnded.get_token());
            // A ping still outstanding after a full interval closes the transport, which fails
            // both the ping and serve's pending receive.
            if (!ended) transport.close();
            // The pinger captures these locals by reference, so it must be joined before they go
            // out of scope.
            pinger.join();
        }
        // An unanswered ping or a stop ends the keepalive; the connection is already closed or
        // being torn down.
        if (!answered || stop.stop_requested()) return;
        try {
            // After the transport ping, an application "ping" frame is also sent. A failed send
            // ends the keepalive.
            transport.send(pingFrame);
        } catch (...) {
            logCaught(parts_.events, "relay.ping_failed");
            return;
        }
    }
}

std::string RelayClient::helloFrame() {
    // A failing item count leaves items at 0, so hello is still sent.
    std::int64_t items = 0;
    try {
        items = parts_.index->itemCount();
    } catch (...) {
        logCaught(parts_.events, "relay.index_count_failed");
    }
    // "fresh_as_of" is always null in hello; only search results report freshness.
    JSONObject index{{"fresh_as_of", JSONValue()}, {"items", JSONValue(items)}};
    JSONObject hello{{"device_id", JSONValue(parts_.deviceID)},
                     {"index", JSONValue(std::move(index))},
                     {"tool", JSONValue(parts_.tool)},
                     {"type", JSONValue("hello")}};
    // Canonical serialisation writes the keys in sorted order, whatever order they were listed in.
    return JCS::canonicalString(JSONValue(std::move(hello)));
}

// ---- frames --------------------------------------------------------------------

std::vector<std::string> RelayClient::handle(std::string_view frame, bool binary) {
    // Oversized frames are dropped before parsing, with no reply and no log line.
    if (frame.size() > maxFrameBytes) return {};
    JSONValue value;
    try {
        value = JCS::parse(frame);
    } catch (...) {
        logCaught(parts_.events, "relay.frame_unreadable");
        return {};
    }
    // A frame that is not an object, or has no string "type", is ignored.
    const JSONObject* object = value.ifObject();
    if (!object) return {};
    const std::string* type = stringMember(*object, "type");
    if (!type) return {};
    // Answered at once, without the lock or any verification.
    if (*type == "ping") return {JCS::canonicalString(JSONValue(JSONObject{{"type", "pong"}}))};
    if (binary && (*type == "query" || *type == "prioritise")) {
        // Signed requests come as text frames only; the lossy decoding of a
        // binary one is never what was signed.
        const std::lock_guard serialised(handling_);
        // Taken from the unverified body only to label the refusal.
        const std::string queryID = bodyString(*object, "query_id");
        // Past the per-minute rate, the frame is dropped with no reply and no log line.
        if (!admitUnverified()) return {};
        LiveQueryLogEntry refused;
        refused.at = nowText();
        // The log keeps a truncated id, while the reply below echoes the full one.
        refused.queryID = unverifiedText(queryID);
        refused.event = *type == "query" ? "refused" : "prioritise_refused";
        refused.code = "bad_signature";
        if (*type == "prioritise") refused.hitRef = unverifiedText(bodyString(*object, "hit_ref"));
        record(refused);
        if (*type == "query") return {queryRefusedFrame(queryID, "bad_signature")};
        return {JCS::canonicalString(JSONValue(JSONObject{{"code", JSONValue("bad_signature")},
                                                          {"hit_ref", JSONValue(bodyString(*object, "hit_ref"))},
                                                          {"query_id", JSONValue(queryID)},
                                                          {"type", JSONValue("prioritise_refused")}}))};
    }
    std::string reply;
    // Other types leave reply empty, so nothing is sent.
    if (*type == "query") reply = handleQuery(*object);
    if (*type == "prioritise") reply = handlePrioritise(*object);
    if (reply.empty()) return {};
    return {reply};
}

// Each stored key is tried in order. A key must have the signature's key id, use ES256, list the
// purpose, not be past its notAfter, and decode from base64url. The body's recomputed digest must
// match the stated one, the signature must be ES256, the key's SHA-256 must equal the key id, and
// the signature must verify over the digest. The first key that passes every check returns the
// body.
std::optional<JSONValue> RelayClient::verifySigned(const JSONObject& frame, SigningPurpose purpose) const {
    const std::optional<SignedObject> signedObject = SignedObject::parse(JSONValue(frame));
    if (!signedObject) return std::nullopt;
    const std::optional<SignatureBlock> signature = signedObject->signatureBlock();
    if (!signature) return std::nullopt;
    const InternetDateTime now = InternetDateTime::from(parts_.now());
    const std::string_view purposeText = text(purpose);
    for (const ServerKey& key : parts_.serverKeys) {
        if (key.keyId != signature->keyId) continue;
        if (key.alg != "ES256") continue;
        if (std::find(key.purposes.begin(), key.purposes.end(), purposeText) == key.purposes.end()) continue;
        if (key.notAfter) {
            // A limit that does not read as a time sets none.
            const auto notAfter = InternetDateTime::parse(*key.notAfter);
            if (notAfter && now > *notAfter) continue;
        }
        const std::optional<Bytes> publicKey = Base64URL::decode(key.publicKeySpki);
        if (!publicKey) continue;
        if (CollectorDigest::jsonDigest(signedObject->body) != signedObject->digest) continue;
        if (signature->alg != "ES256") continue;
        // A stored key whose id is not the hash of its own public key never verifies, even if the
        // ids match.
        if (CollectorDigest::sha256Hex(*publicKey) != signature->keyId) continue;
        if (!CollectorSignature::verifySignature(signature->value, *publicKey, purpose, signedObject->digest))
            continue;
        return signedObject->body;
    }
    return std::nullopt;
}

// Never throws: a failed append is logged as an event and reported as false. Callers that must
// fail closed check the result, while refusal paths ignore it.
bool RelayClient::record(const LiveQueryLogEntry& entry) noexcept {
    try {
        parts_.log->append(entry);
        return true;
    } catch (...) {
        logCaught(parts_.events, "relay.query_log_failed");
        return false;
    }
}

// The in-memory set answers for this run, and the log's "received" lines answer for earlier ones.
// A log read error counts as seen, so the query is refused.
bool RelayClient::seen(const std::string& queryID) const {
    if (seenIDs_.contains(queryID)) return true;
    try {
        return parts_.log->received(queryID);
    } catch (...) {
        // A log that cannot be read cannot tell a replay from a new search.
        logCaught(parts_.events, "relay.query_log_unreadable");
        return true;
    }
}

// The order of steps is fixed: verify, then check for a replay, log "received", check pause, limit
// and grammar, search, sign, log "answered", and only then reply. A refusal at any step after
// "received" adds a "refused" line.
std::string RelayClient::handleQuery(const JSONObject& frame) {
    const std::lock_guard serialised(handling_);
    const std::string queryID = bodyString(frame, "query_id");
    // Taken before verification, so the "received" or "refused" line carries the arrival time.
    const std::string t0 = nowText();

    const std::optional<JSONValue> verified = verifySigned(frame, SigningPurpose::liveQuery);
    const JSONObject* body = verified ? verified->ifObject() : nullptr;
    // The unsigned body's query_id must equal the signed one, the query must name this device, and
    // its text must be a string.
    const bool wellFormed = body && stringEquals(*body, "kind", "live_query") && stringEquals(*body, "spec", specTag) &&
                            stringEquals(*body, "query_id", queryID) &&
                            stringEquals(*body, "device_id", parts_.deviceID) && stringMember(*body, "text");
    if (!wellFormed) {
        if (!admitUnverified()) return queryDropped();
        LiveQueryLogEntry refused;
        refused.at = t0;
        // Logged truncated; the reply frame carries the full id.
        refused.queryID = unverifiedText(queryID);
        refused.event = "refused";
        refused.code = "bad_signature";
        record(refused);
        return queryRefusedFrame(queryID, "bad_signature");
    }
    const std::string text = *stringMember(*body, "text");

    std::optional<std::string> authorID;
    std::optional<std::string> authorName;
    // The author is kept only when both user_id and name are strings; otherwise neither is logged.
    if (const JSONValue* author = body->find("author"); author && author->ifObject()) {
        const std::string* userID = stringMember(*author->ifObject(), "user_id");
        const std::string* name = stringMember(*author->ifObject(), "name");
        if (userID && name) {
            authorID = *userID;
            authorName = *name;
        }
    }
    std::optional<std::string> auditID;
    if (const std::string* audit = stringMember(*body, "audit_id")) auditID = *audit;

    // A replay is refused and not logged, so the log keeps one "received" line per query id.
    if (seen(queryID)) return queryRefusedFrame(queryID, "bad_signature");
    // Marked before logging, so even when the "received" line fails, a repeat of this id is
    // refused as seen.
    seenIDs_.insert(queryID);

    LiveQueryLogEntry received;
    received.at = t0;
    received.queryID = queryID;
    received.event = "received";
    received.text = text;
    received.authorName = authorName;
    received.authorID = authorID;
    received.auditID = auditID;
    // The custodian's record of the search comes first; without it nothing is searched.
    if (!record(received)) return refuseQuery("index_unavailable", queryID);

    // Checked after "received" is logged, so a search refused as paused still leaves both lines.
    bool paused = true;
    try {
        paused = parts_.actions->isPaused();
    } catch (...) {
        logCaught(parts_.events, "relay.pause_unreadable");
    }
    if (paused) return refuseQuery("paused", queryID);

    const JSONValue* limitValue = body->find("limit");
    const std::int64_t* limit = limitValue ? limitValue->ifInt() : nullptr;
    // The limit must be an integer from 1 to 200; for example, 0, 201 or a string gives "limit".
    if (!limit || *limit < 1 || *limit > maxLimit) return refuseQuery("limit", queryID);

    try {
        // Any failure of validation, not only a grammar refusal, is reported as "grammar".
        parts_.index->validate(text);
    } catch (const FTSGrammar::Refusal&) {
        return refuseQuery("grammar", queryID);
    } catch (...) {
        logCaught(parts_.events, "relay.validate_failed");
        return refuseQuery("grammar", queryID);
    }
    LiveSearchResult result;
    try {
        result = parts_.index->search(text, *limit);
    } catch (...) {
        logCaught(parts_.events, "relay.search_failed");
        return refuseQuery("index_unavailable", queryID);
    }

    // The index's result is trimmed to the limit. For example, 250 hits with limit 200 sends 200,
    // sets truncated, and reports total_hits of at least 250.
    const std::size_t sent = std::min<std::size_t>(result.hits.size(), static_cast<std::size_t>(*limit));
    std::vector<LiveIndexHit> hits(result.hits.begin(), result.hits.begin() + static_cast<std::ptrdiff_t>(sent));
    // total_hits is never below the number of hits the index actually returned.
    const std::int64_t totalHits = std::max<std::int64_t>(result.totalHits, static_cast<std::int64_t>(result.hits.size()));
    const bool truncated = result.truncated || sent < result.hits.size();

    JSONValue::Array wireHits;
    wireHits.reserve(hits.size());
    // The wire form leaves out each hit's locator.
    for (const LiveIndexHit& hit : hits) wireHits.push_back(wireObject(hit));
    JSONObject resultBody{{"device_id", JSONValue(parts_.deviceID)},
                          {"evaluated_at", JSONValue(nowText())},
                          {"hits", JSONValue(std::move(wireHits))},
                          {"index_fresh_as_of", optionalText(result.freshAsOf)},
                          {"kind", JSONValue("live_result")},
                          {"not_evidence", JSONValue(true)},
                          {"query_id", JSONValue(queryID)},
                          {"spec", JSONValue(specTag)},
                          {"total_hits", JSONValue(totalHits)},
                          {"truncated", JSONValue(truncated)}};
    SignedObject signedResult;
    try {
        // If signing fails, nothing is sent and the search is refused as "index_unavailable".
        signedResult = CollectorSignature::sign(JSONValue(std::move(resultBody)), SigningPurpose::liveResult,
                                                *parts_.signer);
    } catch (...) {
        logCaught(parts_.events, "relay.sign_failed");
        return refuseQuery("index_unavailable", queryID);
    }

    // Logged after signing, so the "answered" line and the signed reply list the same hits.
    LiveQueryLogEntry answered;
    answered.at = nowText();
    answered.queryID = queryID;
    answered.event = "answered";
    answered.hitCount = static_cast<std::int64_t>(hits.size());
    answered.hits = hits;
    // No hit leaves the device unless the log holds it.
    if (!record(answered)) return refuseQuery("index_unavailable", queryID);

    // "type" is added outside the signed body, so the signature covers only the body.
    JSONObject frameOut = signedResult.jsonValue().asObject();
    frameOut.set("type", JSONValue("result"));
    return JCS::canonicalString(JSONValue(std::move(frameOut)));
}

// A "refused" line is written with the full, verified id; its own write failure does not change
// the reply.
std::string RelayClient::refuseQuery(const std::string& code, const std::string& queryID) {
    LiveQueryLogEntry refused;
    refused.at = nowText();
    refused.queryID = queryID;
    refused.event = "refused";
    refused.code = code;
    record(refused);
    return queryRefusedFrame(queryID, code);
}

// Verification checks kind, device, query_id and hit_ref against the signed body. Only a hit
// logged as sent in that query's answer may be prioritised, and it must pass the scope check.
std::string RelayClient::handlePrioritise(const JSONObject& frame) {
    const std::lock_guard serialised(handling_);
    const std::string queryID = bodyString(frame, "query_id");
    const std::string hitRef = bodyString(frame, "hit_ref");

    const std::optional<JSONValue> verified = verifySigned(frame, SigningPurpose::prioritise);
    const JSONObject* body = verified ? verified->ifObject() : nullptr;
    if (!body || !stringEquals(*body, "kind", "prioritise") || !stringEquals(*body, "device_id", parts_.deviceID) ||
        !stringEquals(*body, "query_id", queryID) || !stringEquals(*body, "hit_ref", hitRef)) {
        if (!admitUnverified()) return queryDropped();
        // An unverified request is logged with its fields truncated but answered with them in
        // full.
        return prioritiseReply("bad_signature", std::nullopt, queryID, hitRef, true);
    }

    bool paused = true;
    try {
        paused = parts_.actions->isPaused();
    } catch (...) {
        logCaught(parts_.events, "relay.pause_unreadable");
    }
    if (paused) return prioritiseReply("paused", std::nullopt, queryID, hitRef);

    // Looks up the hits logged for the query, so a hit_ref never sent for that query is reported
    // as "unknown_hit".
    const std::optional<std::vector<LiveIndexHit>> answered = parts_.log->hits(queryID, parts_.events);
    if (!answered) return prioritiseReply("unknown_hit", std::nullopt, queryID, hitRef);
    const auto hit = std::find_if(answered->begin(), answered->end(),
                                  [&](const LiveIndexHit& h) { return h.hitRef == hitRef; });
    if (hit == answered->end()) return prioritiseReply("unknown_hit", std::nullopt, queryID, hitRef);

    // Defaults to out of scope, so a failing scope check refuses.
    bool inScope = false;
    try {
        inScope = parts_.actions->inScope(*hit);
    } catch (...) {
        logCaught(parts_.events, "relay.scope_check_failed");
    }
    if (!inScope) return prioritiseReply("out_of_scope", std::nullopt, queryID, hitRef);

    std::optional<std::string> entryID;
    try {
        // A failure to prioritise is reported to the server as "out_of_scope".
        entryID = parts_.actions->prioritise(*hit);
    } catch (...) {
        logCaught(parts_.events, "relay.prioritise_failed");
        return prioritiseReply("out_of_scope", std::nullopt, queryID, hitRef);
    }
    // entryID may be absent, in which case the acknowledgement carries "entry_id": null.
    return prioritiseReply(std::nullopt, entryID, queryID, hitRef);
}

// Writes one log line and returns the matching frame: "prioritise_refused" with a code, or
// "prioritise_ack" with entry_id. The log's result is ignored here.
std::string RelayClient::prioritiseReply(const std::optional<std::string>& code,
                                         const std::optional<std::string>& entryID, const std::string& queryID,
                                         const std::string& hitRef, bool unverified) {
    LiveQueryLogEntry entry;
    entry.at = nowText();
    entry.queryID = unverified ? unverifiedText(queryID) : queryID;
    entry.hitRef = unverified ? unverifiedText(hitRef) : hitRef;
    JSONObject frame{{"hit_ref", JSONValue(hitRef)}, {"query_id", JSONValue(queryID)}};
    if (code) {
        entry.event = "prioritise_refused";
        entry.code = code;
        frame.set("code", JSONValue(*code));
        frame.set("type", JSONValue("prioritise_refused"));
    } else {
        entry.event = "prioritised";
        frame.set("entry_id", optionalText(entryID));
        frame.set("type", JSONValue("prioritise_ack"));
    }
    record(entry);
    return JCS::canonicalString(JSONValue(std::move(frame)));
}

// Canonical serialisation sorts the keys, so the same inputs always give the same bytes.
std::string RelayClient::queryRefusedFrame(const std::string& queryID, const std::string& code) {
    return JCS::canonicalString(JSONValue(
        JSONObject{{"code", JSONValue(code)}, {"query_id", JSONValue(queryID)}, {"type", JSONValue("query_refused")}}));
}

JSONValue RelayClient::wireObject(const LiveIndexHit& hit) { return hit.wireObject(); }

// Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so each character is
// counted once at its lead byte and a cut never splits one. For example, 130 ASCII characters give
// the first 128 plus "…", while exactly 128 come back unchanged.
std::string RelayClient::unverifiedText(const std::string& text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts characters by their lead bytes, so a cut never splits one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == maxUnverifiedChars) return text.substr(0, i) + "\u2026";
        ++chars;
    }
    return text;
}

// A fixed one-minute window opens at the first call after the previous window ran out; a clock
// that moves backwards also opens a new one. Within a window, calls 1–30 are admitted, call 31
// writes the summary line with no query id, and later calls are dropped until the window ends.
bool RelayClient::admitUnverified() {
    const Clock::time_point now = parts_.now();
    if (now < unverifiedWindow_ || now - unverifiedWindow_ >= std::chrono::minutes(1)) {
        unverifiedWindow_ = now;
        unverifiedInWindow_ = 0;
    }
    ++unverifiedInWindow_;
    if (unverifiedInWindow_ <= maxUnverifiedRefusalsPerMinute) return true;
    if (unverifiedInWindow_ == maxUnverifiedRefusalsPerMinute + 1) {
        LiveQueryLogEntry summary;
        summary.at = nowText();
        summary.event = "refused";
        summary.code = "rate_limited";
        summary.text = "further frames that failed verification are dropped unanswered for a minute";
        record(summary);
    }
    return false;
}

// Reads only the "body" object, not the frame's top level.
std::string RelayClient::bodyString(const JSONObject& frame, std::string_view name) {
    const JSONValue* body = frame.find("body");
    if (!body || !body->ifObject()) return "";
    const std::string* value = stringMember(*body->ifObject(), name);
    return value ? *value : "";
}

// ---- timing ----------------------------------------------------------------------

bool SystemRelayTiming::sleep(double seconds, std::stop_token stop) {
    // A zero, negative or NaN duration does not wait; it only reports whether a stop was
    // requested.
    if (!(seconds > 0)) return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock held(mutex);
    // The wait time is capped at 1e9 s, so converting it to steady_clock ticks cannot overflow.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
    // The predicate is always false, so only the stop request or the deadline ends the wait, and
    // spurious wake-ups keep waiting.
    wakeUp.wait_until(held, stop, deadline, [] { return false; });
    // True when the full time passed with no stop requested.
    return !stop.stop_requested();
}

double SystemRelayTiming::jitter() {
    // One generator per thread, seeded once from random_device, so threads share no generator
    // state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // A value in [0, 1); backoff treats 1 and above as 1 anyway.
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace orvo
