/*
 * Answers the client's HTTP requests from memory. perform reads the whole body, takes the lock,
 * replays a kept answer for a repeated Idempotency-Key, and otherwise hands the method and the
 * path below baseURL to route, which dispatches on path segments. Enrollment uses up one token and
 * sets the device id that object keys start with. Each accepted manifest advances lastSequence_
 * and lastDigest_, so manifests must arrive in chain order. beginUpload opens an Upload for a
 * manifest entry, tus creation and PATCH appends fill its bytes, and complete checks them and adds
 * the digest to held_, which later manifests then report as held.
 */
#include "tests/support/InProcessCollectorPeer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo::test {

namespace {

// The reference server's default scope, holding and limits.
constexpr const char* peerScopeDocument =
    R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop"]}],"excludes":[],)"
    R"("date_range":{"start":"2020-01-01","end":"2030-12-31"}})";
// Inserted unparsed into the enrollment answer as its "limits" member, so it must stay one valid
// JSON object.
constexpr const char* peerLimits =
    R"({"max_manifest_entries":1000,"max_manifest_bytes":4194304,"max_object_bytes":4294967296,)"
    R"("t1_max_bytes":10485760,"t2_max_bytes":209715200})";
// Also inserted verbatim, as the enrollment answer's "holding" member.
constexpr const char* peerHolding =
    R"({"kind":"legal_hold","case_id":"case-0001","custodian_id":"custodian-0001","subject_id":null})";
// Reported as chunk_size_bytes by beginUpload; the tus PATCH route appends whatever body arrives,
// whatever its size.
constexpr std::int64_t peerChunkBytes = 8 * 1024 * 1024;

// Turns text into a quoted, escaped JSON string by canonicalising a string value, ready to splice
// into a hand-built answer.
std::string quoted(const std::string& text) { return JCS::canonicalData(JSONValue(text)); }

std::string nowText() { return RFC3339::string(std::chrono::system_clock::now()); }

// The JSON content type is added only when there is a body, so 201, 204 and HEAD answers carry
// just the headers given.
HTTPResponse answer(std::int64_t status, const std::string& body = {}, HTTPHeaders headers = {}) {
    HTTPResponse response;
    response.status = status;
    response.headers = std::move(headers);
    if (!body.empty()) {
        response.headers.add("Content-Type", "application/json");
        response.body.assign(body.begin(), body.end());
    }
    return response;
}

// Error answers take the form {"error":{"code":"..."}}.
HTTPResponse refusal(std::int64_t status, const std::string& code) {
    return answer(status, R"({"error":{"code":)" + quoted(code) + "}}");
}

// A streaming body is pulled from its provider until its declared length is filled or the provider
// returns 0, then cut to what arrived. Otherwise the buffered body is copied, and no body gives an
// empty string.
std::string requestBody(const HTTPRequest& request) {
    if (request.streamingBody) {
        std::string bytes(static_cast<std::size_t>(request.streamingBody->length), '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const std::size_t n = request.streamingBody->provider(
                reinterpret_cast<std::uint8_t*>(bytes.data() + filled), bytes.size() - filled);
            if (n == 0) break;
            filled += n;
        }
        bytes.resize(filled);
        return bytes;
    }
    if (request.body) return std::string(request.body->begin(), request.body->end());
    return {};
}

// The path below the base URL, without its query.
std::string pathOf(const std::string& url) {
    // A URL outside baseURL gives an empty path, which matches no route and ends in 404 not_found.
    // For example, baseURL + "/scope?x=1" gives "/scope".
    const std::string base = InProcessCollectorPeer::baseURL;
    if (url.rfind(base, 0) != 0) return {};
    std::string path = url.substr(base.size());
    if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
    return path;
}

// Splits a path that starts with '/', skipping that first character:
// "/manifests/m1/entries/3/upload" gives manifests, m1, entries, 3, upload. A trailing slash adds
// a final empty segment, and an empty path gives none.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t next = path.find('/', at);
        parts.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return parts;
}

// Looks up a required member; a missing one throws, which perform turns into 400 bad_request.
const JSONValue& member(const JSONValue& value, const char* name) {
    const JSONValue* found = value.member(name);
    if (!found) throw std::runtime_error(std::string("no member ") + name);
    return *found;
}

}  // namespace

// Tokens are single use: enroll erases the one it matches.
void InProcessCollectorPeer::addEnrollmentToken(const std::string& token) {
    const std::lock_guard held(lock_);
    tokens_.insert(token);
}

// Returns a copy taken under the lock, so a test can read it while requests are being handled.
std::vector<JSONValue> InProcessCollectorPeer::manifests() const {
    const std::lock_guard held(lock_);
    return manifests_;
}

std::vector<JSONValue> InProcessCollectorPeer::freezeRequests() const {
    const std::lock_guard held(lock_);
    return freezes_;
}

std::set<std::string> InProcessCollectorPeer::heldContent() const {
    const std::lock_guard held(lock_);
    return held_;
}

HTTPResponse InProcessCollectorPeer::perform(const HTTPRequest& request) {
    // Cancellation is checked only once, before the body is read or the lock is taken.
    if (request.cancellation) request.cancellation->throwIfCancelled();
    const std::string body = requestBody(request);
    // One lock covers all of routing, so requests are handled one at a time and the handlers take
    // no lock of their own.
    const std::lock_guard held(lock_);
    // A kept answer is keyed by method, full URL (query included) and key. It is replayed as 200
    // with the kept body, whatever status and headers the first answer had; a freeze first
    // answered 201 comes back as 200.
    const auto key = request.headers.value("Idempotency-Key");
    if (key)
        if (const auto kept = answers_.find(request.method + " " + request.url + " " + *key); kept != answers_.end())
            return answer(200, kept->second);
    try {
        HTTPResponse response = route(request.method, pathOf(request.url), body, request);
        // Only 2xx answers are kept, so a refused request sent again with the same key is routed
        // again.
        if (key && response.status >= 200 && response.status <= 299)
            answers_[request.method + " " + request.url + " " + *key] =
                std::string(response.body.begin(), response.body.end());
        return response;
    } catch (const std::exception&) {
        return refusal(400, "bad_request");
    }
}

HTTPResponse InProcessCollectorPeer::route(const std::string& method, const std::string& path, const std::string& body,
                                           const HTTPRequest& request) {
    // The segments serve the parametrised routes; the fixed routes compare the whole path.
    const std::vector<std::string> at = segments(path);
    if (method == "POST" && path == "/enroll") return enroll(body);
    // The digest is computed over the parsed scope document, the same way enroll computes it, so
    // both answers report the same digest.
    if (method == "GET" && path == "/scope") {
        const std::string document = peerScopeDocument;
        return answer(200, R"({"effective":{"version":1,"digest":)" +
                               quoted(CollectorDigest::jsonDigest(JCS::parseText(document))) +
                               R"(,"document":)" + document + R"(,"requires_ack":false}})");
    }
    // Any version segment is acknowledged and written back into the JSON as it stands.
    if (method == "POST" && at.size() == 3 && at[0] == "scope" && at[2] == "ack")
        return answer(200, R"({"acknowledged":true,"version":)" + at[1] + "}");
    if (method == "POST" && path == "/manifests") return manifest(body);
    // For example, /manifests/m1/entries/3/upload begins an upload for the entry with ordinal 3 of
    // manifest m1.
    if (method == "POST" && at.size() == 5 && at[0] == "manifests" && at[2] == "entries" && at[4] == "upload")
        return beginUpload(at[1], std::stoll(at[3]));
    if (method == "POST" && at.size() == 5 && at[0] == "manifests" && at[2] == "entries" && at[4] == "complete")
        return complete(at[1], std::stoll(at[3]), body);
    if (method == "POST" && path == "/snapshots") return freeze(body);
    // A tus request finds its session through the x-signature header, which must equal "sig_" plus
    // a session id handed out by beginUpload. The resource number in the URL only has to exist;
    // the session comes from the signature.
    if (at.size() >= 2 && at[0] == "uploads" && at[1] == "tus") {
        const auto signature = request.headers.value("x-signature");
        const auto session = std::find_if(uploads_.begin(), uploads_.end(),
                                          [&](const auto& u) { return signature && "sig_" + u.first == *signature; });
        if (session == uploads_.end()) return refusal(403, "bad_signature");
        Upload& upload = session->second;
        // Creation allots the next resource number, starting from 1, and clears the session's
        // bytes, so creating again restarts the upload.
        if (method == "POST" && at.size() == 2) {
            const std::string number = std::to_string(nextResource_++);
            tusResources_[number] = session->first;
            upload.created = true;
            upload.bytes.clear();
            return answer(201, {}, {{"Location", std::string(baseURL) + "/uploads/tus/" + number}});
        }
        // Every other tus request needs a known resource number as its third segment.
        if (at.size() != 3 || !tusResources_.contains(at[2])) return answer(404);
        if (method == "HEAD")
            return answer(200, {}, {{"Upload-Offset", std::to_string(upload.bytes.size())}});
        // An append must state the current length as its Upload-Offset. After 5 bytes, a PATCH
        // with Upload-Offset 5 appends and answers 5 plus the body's length; one with 0, or with
        // no header, gets 409.
        if (method == "PATCH") {
            if (request.headers.value("Upload-Offset") != std::to_string(upload.bytes.size()))
                return refusal(409, "offset_mismatch");
            upload.bytes += body;
            return answer(204, {}, {{"Upload-Offset", std::to_string(upload.bytes.size())}});
        }
    }
    // Unmatched routes, and tus methods other than POST, HEAD and PATCH, end here.
    return refusal(404, "not_found");
}

HTTPResponse InProcessCollectorPeer::enroll(const std::string& body) {
    const auto signedBody = SignedObject::parse(JCS::parseText(body));
    if (!signedBody) return refusal(400, "malformed_request");
    // The body carries the token's SHA-256, so each stored token is hashed and compared. The match
    // is erased before the signature block is checked, so a request refused at that step still
    // uses up the token.
    const std::string& link = member(signedBody->body, "enrollment_token_sha256").asString();
    const auto token = std::find_if(tokens_.begin(), tokens_.end(),
                                    [&](const std::string& t) { return CollectorDigest::sha256Hex(t) == link; });
    if (token == tokens_.end()) return refusal(403, "invalid_enrollment_token");
    tokens_.erase(token);
    const auto block = signedBody->signatureBlock();
    if (!block) return refusal(400, "malformed_request");
    // Each enrollment makes a fresh device id, replacing any earlier one; beginUpload puts it at
    // the front of each object key.
    deviceID_ = UUIDv7::now();
    const std::string document = peerScopeDocument;
    // Unlike GET /scope, this answer marks the scope as requiring acknowledgement, and it echoes
    // the signer's key id.
    return answer(
        200, R"({"device_id":)" + quoted(deviceID_) + R"(,"credential":)" + quoted("dc_" + UUIDv7::now()) +
                 R"(,"key_id":)" + quoted(block->keyId) + R"(,"holding":)" + peerHolding +
                 R"(,"scope":{"version":1,"digest":)" + quoted(CollectorDigest::jsonDigest(JCS::parseText(document))) +
                 R"(,"document":)" + document + R"(,"requires_ack":true},"exclusions_version":"1","limits":)" +
                 peerLimits + R"(,"heartbeat_interval_s":300})");
}

HTTPResponse InProcessCollectorPeer::manifest(const std::string& body) {
    const auto signedBody = SignedObject::parse(JCS::parseText(body));
    if (!signedBody) return refusal(400, "malformed_request");
    const JSONValue& part = signedBody->body;
    // lastSequence_ starts at 0 and lastDigest_ empty, so the first manifest must carry sequence 1
    // and a null previous_digest. The next must carry 2 and the digest returned for the first.
    if (member(part, "sequence").asInt() != lastSequence_ + 1) return refusal(409, "sequence_conflict");
    const JSONValue& previous = member(part, "previous_digest");
    if ((previous.isNull() ? std::optional<std::string>() : std::optional<std::string>(previous.asString())) !=
        lastDigest_)
        return refusal(409, "chain_mismatch");
    const std::string manifestID = member(part, "manifest_id").asString();
    std::string needed, held, notTransferable;
    // Builds a comma-separated ordinal list for splicing into a JSON array: ordinals 3 then 7 give
    // "3,7".
    const auto add = [](std::string& list, std::int64_t ordinal) {
        list += (list.empty() ? "" : ",") + std::to_string(ordinal);
    };
    std::set<std::string> neededNow;
    for (const JSONValue& entry : member(part, "entries").asArray()) {
        const std::int64_t ordinal = member(entry, "ordinal").asInt();
        const JSONValue& sha = member(entry, "sha256");
        bool flagged = false;
        // Any flag other than "derived" makes the entry not transferable; flags that are all
        // "derived" leave it transferable.
        if (const JSONValue* flags = entry.member("flags"); flags && flags->isArray())
            for (const JSONValue& flag : flags->asArray()) flagged = flagged || flag.asString() != "derived";
        const JSONValue* observation = entry.member("observation");
        // A missing observation counts as present.
        const bool present = !observation || (observation->isString() && observation->asString() == "present");
        // An entry that is not present, has no digest or is flagged is not_transferable. Content
        // already held, or already needed earlier in this same manifest, is held, and anything
        // else is needed. So two entries with one digest give one needed and one held.
        if (!present || sha.isNull() || flagged)
            add(notTransferable, ordinal);
        else if (held_.contains(sha.asString()) || neededNow.contains(sha.asString()))
            add(held, ordinal);
        else {
            add(needed, ordinal);
            neededNow.insert(sha.asString());
        }
    }
    // State changes only after every entry has been read, so a manifest that throws midway leaves
    // the chain where it was. Entries are kept under the manifest id for beginUpload.
    manifestEntries_[manifestID] = member(part, "entries");
    manifests_.push_back(signedBody->jsonValue());
    lastSequence_ = member(part, "sequence").asInt();
    lastDigest_ = signedBody->digest;
    // out_of_scope is always empty.
    return answer(200, R"({"manifest_id":)" + quoted(manifestID) + R"(,"digest":)" + quoted(signedBody->digest) +
                           R"(,"status":"accepted","received_at":)" + quoted(nowText()) +
                           R"(,"dispositions":{"needed":[)" + needed + R"(],"held":[)" + held +
                           R"(],"out_of_scope":[],"not_transferable":[)" + notTransferable + "]}}");
}

HTTPResponse InProcessCollectorPeer::beginUpload(const std::string& manifestID, std::int64_t ordinal) {
    const auto entries = manifestEntries_.find(manifestID);
    if (entries == manifestEntries_.end()) return refusal(404, "unknown_manifest");
    for (const JSONValue& entry : entries->second.asArray()) {
        // The first entry with that ordinal is used.
        if (member(entry, "ordinal").asInt() != ordinal) continue;
        const JSONValue& sha = member(entry, "sha256");
        if (sha.isNull()) return refusal(409, "not_transferable");
        if (held_.contains(sha.asString())) return refusal(409, "already_held");
        const std::string id = UUIDv7::now();
        const JSONValue& size = member(entry, "size");
        // A null size is stored as 0, so complete then verifies only an empty upload. Each call
        // opens a new session, even for an entry that already has one.
        uploads_[id] = Upload{manifestID, ordinal, sha.asString(), size.isNull() ? 0 : size.asInt(), {}, false};
        // The signature handed out is "sig_" plus the session id, which the tus routes later match
        // against x-signature.
        return answer(200, R"({"upload_session_id":)" + quoted(id) +
                               R"(,"protocol":"tus","endpoint":)" + quoted(std::string(baseURL) + "/uploads/tus") +
                               R"(,"chunk_size_bytes":)" + std::to_string(peerChunkBytes) +
                               R"(,"expires_at":)" +
                               quoted(RFC3339::string(std::chrono::system_clock::now() + std::chrono::hours(24))) +
                               R"(,"signature":)" + quoted("sig_" + id) +
                               R"(,"bucket":"evidence","object_key":)" + quoted(deviceID_ + "/" + id) +
                               R"(,"content_type":"application/octet-stream"})");
    }
    // Reached when the manifest has no entry with that ordinal.
    return refusal(404, "unknown_entry");
}

HTTPResponse InProcessCollectorPeer::complete(const std::string& manifestID, std::int64_t ordinal,
                                              const std::string& body) {
    // The session named in the body must belong to the manifest and ordinal in the path, else 404.
    const std::string id = member(JCS::parseText(body), "upload_session_id").asString();
    const auto found = uploads_.find(id);
    if (found == uploads_.end() || found->second.manifestID != manifestID || found->second.ordinal != ordinal)
        return refusal(404, "unknown_upload_session");
    const Upload& upload = found->second;
    const std::string actual = CollectorDigest::sha256Hex(upload.bytes);
    // Content is verified only when both its SHA-256 and its length match the entry. A mismatch
    // still answers 200, with digest_mismatch, and the session stays, so a new tus creation can
    // restart it.
    const bool matches = actual == upload.sha256 && static_cast<std::int64_t>(upload.bytes.size()) == upload.size;
    if (matches) held_.insert(actual);
    return answer(200, R"({"transfer_status":)" + quoted(matches ? "verified" : "digest_mismatch") +
                           R"(,"server_sha256":)" + quoted(actual) + R"(,"verified_at":)" + quoted(nowText()) + "}");
}

HTTPResponse InProcessCollectorPeer::freeze(const std::string& body) {
    const auto signedBody = SignedObject::parse(JCS::parseText(body));
    if (!signedBody) return refusal(400, "malformed_request");
    const std::string walkID = member(signedBody->body, "walk_id").asString();
    const auto status = [&](const std::string& id) {
        return R"({"freeze_request_id":)" + quoted(id) + R"(,"walk_id":)" + quoted(walkID) +
               R"(,"status":"pending_confirmation"})";
    };
    // A freeze is keyed by walk_id. A repeat returns the first request id with 200 and records
    // nothing; a new walk gets a new id with 201 and is kept for freezeRequests.
    if (const auto earlier = freezeByWalk_.find(walkID); earlier != freezeByWalk_.end())
        return answer(200, status(earlier->second));
    const std::string id = UUIDv7::now();
    freezeByWalk_[walkID] = id;
    freezes_.push_back(signedBody->jsonValue());
    return answer(201, status(id));
}

}  // namespace orvo::test
