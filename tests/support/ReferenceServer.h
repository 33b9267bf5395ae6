#pragma once
// The reference collection server (tests/server/reference_server.py) as a test
// peer: started on a free loopback port, https with a test CA unless asked for
// plain http, stopped when the object goes. Control calls go to its /_control API.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo::test {

struct ReferenceServerOptions {
    bool http = false;                           // plain http on loopback instead of https
    std::string uploadMode;                      // "tus" or "multipart"; empty: the server's default (tus)
    std::optional<long long> chunkSize;          // tus chunk / multipart part size named in sessions
    std::vector<std::string> enrollmentTokens;   // tokens the server accepts from the start
    bool keepState = false;                      // state kept in a file, so kill() then restart() goes on
    std::optional<double> chaos;                 // share of collector and upload requests given a random fault
    std::optional<long long> chaosSeed;          // seed of those faults
    std::vector<std::string> extraArguments;     // passed on unchanged
    // A certificate and key made elsewhere (e.g. by the openssl tool) to serve instead of
    // the server's own test CA, and the CA file that the control calls then trust.
    std::string certFile, keyFile, certCAFile;
};

struct HTTPReply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
};

class ReferenceServer {
public:
    explicit ReferenceServer(ReferenceServerOptions options = {});
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // Base URL of the collector API, e.g. https://127.0.0.1:N/collector/v1
    const std::string& baseURL() const { return baseURL_; }
    // Scheme, host and port, e.g. https://127.0.0.1:N (uploads and /raw live here)
    const std::string& origin() const { return origin_; }
    const std::string& controlURL() const { return controlURL_; }
    int port() const { return port_; }
    // PEM file of the test certificate authority; empty under plain http.
    const std::string& caFile() const { return caFile_; }
    bool isHTTPS() const { return !caFile_.empty(); }
    // The ready line the server printed (JSON text).
    const std::string& readyLine() const { return readyLine_; }

    // Any request to the server (or elsewhere on loopback), trusting the test CA.
    HTTPReply request(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& headers = {}) const;

    // A call of the control API: path below /_control (e.g. "/state"), JSON body or none.
    // Throws std::runtime_error unless the answer is 2xx; returns the answer's JSON text.
    std::string control(const std::string& method, const std::string& path, const std::string& json = {}) const;

    void reset() const { control("POST", "/reset"); }
    // Merges a JSON object of settings (upload_mode, chunk_size_bytes, limits, scope, ...).
    void configure(const std::string& jsonObject) const { control("POST", "/config", jsonObject); }
    void addEnrollmentToken(const std::string& token) const;
    void setUploadMode(const std::string& mode) const;  // "tus" or "multipart"
    // One fault as a JSON object, e.g. {"route":"tus_patch","drop_after_bytes":100}.
    void injectFault(const std::string& jsonFault) const { control("POST", "/faults", jsonFault); }
    void clearFaults() const { control("DELETE", "/faults"); }
    // Queues commands (a JSON array of {"type":..,"params":..}) for the device, or for
    // whichever device heartbeats next when deviceID is empty. Returns the answer's JSON.
    std::string queueCommands(const std::string& jsonCommands, const std::string& deviceID = {}) const;
    // Recorded requests as JSON text {"requests":[...]}, optionally of one route only.
    std::string recordedRequests(const std::string& route = {}, long since = 0) const;
    // Recorded requests with at least one failed verdict (a check of our wire format).
    std::string failedRequests() const { return control("GET", "/requests?failed=1"); }
    std::string state() const { return control("GET", "/state"); }
    // What the server accepted (manifests_accepted, items_verified, items_missing,
    // freezes_requested, requests per route, ...) as JSON text.
    std::string counts() const { return control("GET", "/counts"); }
    // A fresh one-time enrollment link, https://127.0.0.1:N/collect#t=xzr_...
    std::string mintEnrollmentLink() const;
    // The digest of the scope a collector is shown (the pending one when there is one).
    std::string scopeDigest() const;

    // The live-search relay's WebSocket: wss://127.0.0.1:N/collector/v1/live/ws (ws under http).
    std::string relayURL() const;
    // Connections (with their ping counts and close codes), hellos, frames received with the
    // server's verdicts, and frames sent, as JSON text.
    std::string live() const { return control("GET", "/live"); }
    // Signs a live query with the server key and sends it on the latest open relay
    // connection: {"text", "limit"?, "query_id"?, "author"?, "audit_id"?, "device_id"?,
    // "set"?, "omit"?, "purpose"?}. Returns the answer (with the frame sent).
    std::string sendLiveQuery(const std::string& jsonSpec) const { return control("POST", "/live/query", jsonSpec); }
    // Signs and sends a prioritise request: {"query_id", "hit_ref", "set"?, "omit"?, "purpose"?}.
    std::string sendPrioritise(const std::string& jsonSpec) const {
        return control("POST", "/live/prioritise", jsonSpec);
    }
    // Sends the last query frame again, byte for byte.
    void replayLiveQuery() const { control("POST", "/live/replay", "{}"); }
    // Sends a text frame as it is, or any bytes as a binary frame.
    void sendLiveText(const std::string& text) const;
    void sendLiveBinary(const std::string& bytes) const;
    // Drops the open relay connections without a close frame.
    void cutLive() const { control("POST", "/live/cut", "{}"); }
    // Stops (true) or resumes (false) answering WebSocket pings.
    void stallPongs(bool stall) const { control("POST", "/live/pongs", stall ? "{\"stall\":true}" : "{\"stall\":false}"); }

    // Stops the server (SIGTERM, then SIGKILL); the destructor does it too.
    void stop();
    // Ends the server with SIGKILL, as a crash would.
    void kill();
    // Starts the server again on the same port with the same arguments (after stop or
    // kill); with keepState it goes on with what it had.
    void restart();

private:
    void start(const std::vector<std::string>& argv);

    std::vector<std::string> argv_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> process_;
    std::string readyLine_, baseURL_, origin_, controlURL_, caFile_, certCAFile_;
    int port_ = 0;
};

// A member of a flat JSON object such as the ready line: the string value, or the
// decimal text of a number, or nullopt. Enough for the server's own simple answers.
std::optional<std::string> flatJSONMember(const std::string& json, const std::string& name);

}  // namespace orvo::test
