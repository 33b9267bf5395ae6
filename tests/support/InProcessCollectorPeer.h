#pragma once
// A collection server inside the test program, behind the HTTPSession seam:
// the routes a pass uses (enroll, scope and its acceptance, manifests with
// their dispositions, begin upload, tus create/offset/append, complete,
// freeze requests), answered from memory with the reference server's default
// configuration (tus uploads, the default limits, holding and scope). It
// keeps what it was sent so that a test reads it back, and checks what a
// server must (the chain of parts, the content's digest on completion) by
// refusing as a server would; it verifies no signature. Tests of the wire
// format, of faults and of a real transport meet the reference server
// instead (tests/OrvoCollectorAgent/Pass/PassPeerFixture.h).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo::test {

class InProcessCollectorPeer final : public HTTPSession {
public:
    // The base URL the client is given; nothing listens there.
    static constexpr const char* baseURL = "http://127.0.0.1:9/collector/v1";

    HTTPResponse perform(const HTTPRequest& request) override;

    void addEnrollmentToken(const std::string& token);

    // The signed manifests accepted, in order ({"body", "digest", "envelope"}).
    std::vector<JSONValue> manifests() const;
    // The signed freeze requests taken, in order.
    std::vector<JSONValue> freezeRequests() const;
    // The content the server holds, by SHA-256.
    std::set<std::string> heldContent() const;

private:
    struct Upload {
        std::string manifestID;
        std::int64_t ordinal = 0;
        std::string sha256;
        std::int64_t size = 0;
        std::string bytes;  // what the tus appends brought
        bool created = false;
    };

    HTTPResponse route(const std::string& method, const std::string& path, const std::string& body,
                       const HTTPRequest& request);
    HTTPResponse enroll(const std::string& body);
    HTTPResponse manifest(const std::string& body);
    HTTPResponse beginUpload(const std::string& manifestID, std::int64_t ordinal);
    HTTPResponse complete(const std::string& manifestID, std::int64_t ordinal, const std::string& body);
    HTTPResponse freeze(const std::string& body);

    mutable std::mutex lock_;
    // All guarded by lock_.
    std::set<std::string> tokens_;
    std::string deviceID_;
    std::int64_t lastSequence_ = 0;
    std::optional<std::string> lastDigest_;
    std::vector<JSONValue> manifests_;
    std::map<std::string, JSONValue> manifestEntries_;  // manifest id -> its entries
    std::map<std::string, std::string> answers_;         // Idempotency-Key -> the answer's body
    std::set<std::string> held_;
    std::map<std::string, Upload> uploads_;             // upload session id -> the upload
    std::map<std::string, std::string> tusResources_;   // tus resource number -> upload session id
    std::vector<JSONValue> freezes_;
    std::map<std::string, std::string> freezeByWalk_;   // walk id -> freeze request id
    std::int64_t nextResource_ = 1;
};

}  // namespace orvo::test
