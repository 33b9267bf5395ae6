#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "OrvoCollectorKit/Client/HTTPSession.h"

namespace orvo {

// The HTTP session on libcurl's easy interface. Each request is sent once:
// no redirect is followed, only https (or http to a loopback host) is reached,
// TLS peer and host-name verification are always on, no proxy is used, and no
// header is added beyond the request's own and what the protocol needs (curl's
// default "Accept" and "Expect" are removed). A connect time-out and an idle
// time-out (no byte moved for that long) apply; a whole transfer has no limit.
// Thread-safe: concurrent requests each take an easy handle from a pool, which
// keeps connections alive between requests.
class CurlHTTPSession final : public HTTPSession {
public:
    struct Settings {
        std::chrono::seconds connectTimeout{60};
        std::chrono::seconds idleTimeout{60};
        // A CA certificate file trusted in addition to the system's (tests use it).
        std::optional<std::filesystem::path> extraCAFile;
    };

    CurlHTTPSession();
    explicit CurlHTTPSession(Settings settings);
    ~CurlHTTPSession() override;
    CurlHTTPSession(const CurlHTTPSession&) = delete;
    CurlHTTPSession& operator=(const CurlHTTPSession&) = delete;

    HTTPResponse perform(const HTTPRequest& request) override;

private:
    void* acquireHandle();
    void releaseHandle(void* handle);

    const Settings settings_;
    std::mutex poolMutex_;
    std::vector<void*> idleHandles_;
};

}  // namespace orvo
