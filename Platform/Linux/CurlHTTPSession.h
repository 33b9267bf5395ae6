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
// default "Accept", "Expect" and form "Content-Type" are removed); a body curl
// holds whole is never sent a second time by curl itself. A body of up to
// 60 KiB goes out in the same write as the header block. A connect time-out and an idle
// rule (fewer than idleBytes moved in idleTimeout) apply; a whole transfer has
// no limit. No exception ever unwinds through libcurl: a callback's exception is
// kept, the transfer aborted, and the exception rethrown afterwards.
// Thread-safe: concurrent requests each take a handle from a pool, which keeps
// connections alive between requests and the options every request shares; a
// handle whose transfer failed, or whose body was answered other than with
// success, is discarded with its connection, never reused. A request's transfer
// is driven by its own thread, which waits only on the sockets curl names.
class CurlHTTPSession final : public HTTPSession {
public:
    struct Settings {
        std::chrono::seconds connectTimeout{60};
        // A transfer that moves fewer than idleBytes in idleTimeout is idle and ends as timedOut.
        std::chrono::seconds idleTimeout{60};
        long idleBytes = 1024;
        // A CA certificate file trusted in addition to the system's (tests use it).
        std::optional<std::filesystem::path> extraCAFile;
    };

    CurlHTTPSession();
    explicit CurlHTTPSession(Settings settings);
    ~CurlHTTPSession() override;
    CurlHTTPSession(const CurlHTTPSession&) = delete;
    CurlHTTPSession& operator=(const CurlHTTPSession&) = delete;

    HTTPResponse perform(const HTTPRequest& request) override;

    // One pooled easy handle with the multi handle that drives it (defined with the session).
    struct Handle;

private:
    Handle* acquireHandle();
    void releaseHandle(Handle* handle, bool reusable);

    const Settings settings_;
    std::mutex poolMutex_;
    std::vector<Handle*> idleHandles_;
};

}  // namespace orvo
