#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Live/LiveCollectorActions.h"
#include "OrvoCollectorKit/Live/LiveIndex.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Live/RelayTiming.h"
#include "OrvoCollectorKit/Live/RelayTransport.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ServerKey.h"
#include "OrvoCollectorKit/Wire/SigningPurpose.h"

namespace orvo {

// Keeps the device connected to the server's live-search relay: connects with
// the device credential, says hello, answers the firm's signed live searches
// and prioritise requests, keeps the connection alive with pings, stays away
// while collection is paused and reconnects with randomised exponential
// back-off.
//
// Every search and prioritise request is written to the query log before its
// reply is handed to the transport. The log fails closed: a search whose
// "received" or "answered" line cannot be written is refused, and a log that
// cannot be read makes every search a replay.
//
// run() owns the connection on the thread that calls it; a keepalive thread
// lives for each served connection and only pings and sends. Frames are
// handled one at a time (handle() is serialised by a mutex).
class RelayClient {
public:
    using Clock = std::chrono::system_clock;
    // The credential in force now: after a key rotation, reconnects use the new one.
    using CredentialSource = std::function<SecretText()>;

    static constexpr std::string_view socketPath = "/collector/v1/live/ws";
    static constexpr double pingInterval = 30.0;
    static constexpr double pausedRetrySeconds = 5.0;
    static constexpr std::size_t maxFrameBytes = 0x100000;
    // A field of a frame that failed verification is logged only this far.
    static constexpr std::size_t maxUnverifiedChars = 128;
    // Refusals of unverified frames logged per minute; past it such frames
    // are dropped unanswered, with one summary line per minute.
    static constexpr int maxUnverifiedRefusalsPerMinute = 30;
    static const std::set<std::string, std::less<>>& refusalCodes();

    struct Parts {
        std::string deviceID;
        CredentialSource credential;
        std::string apiBase;
        std::vector<ServerKey> serverKeys;  // tried in this order
        std::shared_ptr<const CollectorSigner> signer;
        std::shared_ptr<LiveIndex> index;
        std::shared_ptr<LiveQueryLog> log;
        std::shared_ptr<LiveCollectorActions> actions;
        std::shared_ptr<RelayTransport> transport;
        std::string tool;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::shared_ptr<RelayTiming> timing = std::make_shared<SystemRelayTiming>();
        // Where the relay tells of failures it carries on from.
        CollectorLog events;
        // Told when the server refused a connection because the firm revoked
        // the device (401 "device_revoked"); the relay then ends and never
        // connects again. Must not throw.
        std::function<void()> revoked = {};
    };

    // Throws RelayError(notWebSocketURL) when the base URL gives no relay address.
    explicit RelayClient(Parts parts);
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // The relay address of a server base URL: "https" becomes "wss", "http"
    // to a loopback host "ws"; the path is replaced, query and fragment go.
    static std::optional<std::string> socketURL(std::string_view apiBase);
    // Seconds to wait before reconnect attempt `attempt` (0-based), jitter in [0, 1].
    static double backoff(std::int64_t attempt, double jitter);

    const std::string& url() const noexcept { return socketURL_; }

    // Connects, serves, backs off and reconnects until a stop is requested;
    // the transport is closed when it returns. Never throws.
    void run(std::stop_token stop);
    // Serves one open connection: returns on a stop request or a pause (then
    // closing the transport), throws when receiving or sending fails.
    void serve(std::stop_token stop);
    std::string helloFrame();

    // The replies to one received frame (none or one), each already logged. A
    // signed request must come as a text frame: as a binary one it is refused.
    std::vector<std::string> handle(std::string_view frame, bool binary = false);
    // The signed body when some stored server key verifies the frame for the purpose.
    std::optional<JSONValue> verifySigned(const JSONObject& frame, SigningPurpose purpose) const;
    // Each gives the reply frame, or "" when the frame is dropped unanswered.
    std::string handleQuery(const JSONObject& frame);
    std::string handlePrioritise(const JSONObject& frame);

    // Frame forms.
    static std::string queryRefusedFrame(const std::string& queryID, const std::string& code);
    static JSONValue wireObject(const LiveIndexHit& hit);
    // The frame's "body" member of that name when it is a string, else "".
    static std::string bodyString(const JSONObject& frame, std::string_view name);
    // An unverified field as it may be logged: its first maxUnverifiedChars
    // characters, with "…" when cut.
    static std::string unverifiedText(const std::string& text);

private:
    std::string refuseQuery(const std::string& code, const std::string& queryID);
    // Whether a refusal of an unverified frame may be logged and answered now;
    // the first one past the rate writes the summary line.
    bool admitUnverified();
    std::string prioritiseReply(const std::optional<std::string>& code, const std::optional<std::string>& entryID,
                                const std::string& queryID, const std::string& hitRef, bool unverified = false);
    // Handled without reply or line (an unverified frame past the rate).
    static std::string queryDropped() { return {}; }
    // Appends; false when the line could not be written.
    bool record(const LiveQueryLogEntry& entry) noexcept;
    // Seen before: in memory, or by a "received" line; an unreadable log counts as seen.
    bool seen(const std::string& queryID) const;
    std::string nowText() const;
    void keepalive(std::stop_token stop);

    Parts parts_;
    std::string socketURL_;
    std::mutex handling_;           // one frame at a time
    std::set<std::string> seenIDs_;  // guarded by handling_
    Clock::time_point unverifiedWindow_{};  // guarded by handling_
    int unverifiedInWindow_ = 0;            // guarded by handling_
};

}  // namespace orvo
