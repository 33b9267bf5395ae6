#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/AgentAction.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatContext.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "OrvoCollectorKit/Wire/CollectorSigner.h"

namespace orvo {

class HeartbeatExchangeResult;

// One heartbeat: composes the body, sends it once through the client and
// applies the answer (server clock offset, reconciled pause-state record,
// acknowledgements marked sent, commands carried out). When the server
// refuses the custodian's signed state change as stale (409
// "stale_state_change") or as made with a skewed clock (422 "clock_skew"),
// the pending record is signed again at the server's time and the heartbeat
// sent once more; so one exchange sends at most two requests.
//
// Keeps no state between calls; what lasts is in the store. Every store
// access holds the store's lock for one statement or one store operation.
class HeartbeatExchange {
public:
    using Result = HeartbeatExchangeResult;

    // Meta key of the server's clock minus ours, in whole seconds.
    static constexpr const char* serverClockOffsetKey = MetaKeys::serverClockOffset;
    // The interval when the server names none, and the range a named one is held to.
    static constexpr std::int64_t defaultIntervalSeconds = 300;
    static constexpr std::int64_t minimumIntervalSeconds = 60;
    static constexpr std::int64_t maximumIntervalSeconds = 3600;

    // Without a signer a refused state change cannot be signed again.
    HeartbeatExchange(std::shared_ptr<CollectorStore> store, std::shared_ptr<CollectorClient> client, CollectorLog log,
                      std::shared_ptr<const CollectorSigner> signer);

    const std::shared_ptr<CollectorStore>& store() const noexcept { return store_; }
    const std::shared_ptr<CollectorClient>& client() const noexcept { return client_; }
    const CollectorLog& log() const noexcept { return log_; }
    const std::shared_ptr<const CollectorSigner>& signer() const noexcept { return signer_; }

    // One heartbeat at `now` (the beat's time, also the reference for the
    // server's clock). Never throws: every failure is a `failed` result,
    // logged by its event.
    Result run(const HeartbeatContext& context, std::chrono::system_clock::time_point now) const;

    // The stored offset; 0 when missing, not a decimal integer, or unreadable.
    std::int64_t serverClockOffset() const noexcept;
    // Stores the server's time minus `now`, rounded to whole seconds, when the
    // server's time is readable. Never throws; a write error is dropped.
    void recordServerTime(const std::optional<std::string>& serverTime,
                          std::chrono::system_clock::time_point now) const noexcept;

    // The server's next_heartbeat_s held to 60 ... 3600; 300 when absent.
    static std::int64_t nextIntervalSeconds(const std::optional<std::int64_t>& nextHeartbeatS) noexcept;

private:
    Result run(const HeartbeatContext& context, std::chrono::system_clock::time_point now, bool retried) const;
    Result refused(const CollectorClientError& error, const HeartbeatBody& body, const HeartbeatContext& context,
                   std::chrono::system_clock::time_point now, bool retried) const;

    std::shared_ptr<CollectorStore> store_;
    std::shared_ptr<CollectorClient> client_;
    CollectorLog log_;
    std::shared_ptr<const CollectorSigner> signer_;
};

// HeartbeatExchange::Result: `ok` with the next interval and the actions of
// the answer's commands, `failed` with the HTTP status of a refusal (none when
// no answer came or applying it failed), or `revoked`.
class HeartbeatExchangeResult {
public:
    enum class Case { ok, failed, revoked };

    static HeartbeatExchangeResult ok(std::int64_t nextIntervalSeconds, std::vector<AgentAction> actions) {
        return HeartbeatExchangeResult(Case::ok, nextIntervalSeconds, std::move(actions), std::nullopt);
    }
    static HeartbeatExchangeResult failed(std::optional<std::int64_t> status) {
        return HeartbeatExchangeResult(Case::failed, 0, {}, status);
    }
    static HeartbeatExchangeResult revoked() { return HeartbeatExchangeResult(Case::revoked, 0, {}, std::nullopt); }

    Case resultCase() const noexcept { return case_; }
    std::int64_t nextIntervalSeconds() const noexcept { return nextIntervalSeconds_; }  // ok only
    const std::vector<AgentAction>& actions() const noexcept { return actions_; }       // ok only
    const std::optional<std::int64_t>& status() const noexcept { return status_; }      // failed only

    friend bool operator==(const HeartbeatExchangeResult&, const HeartbeatExchangeResult&) = default;

private:
    HeartbeatExchangeResult(Case c, std::int64_t interval, std::vector<AgentAction> actions,
                            std::optional<std::int64_t> status)
        : case_(c), nextIntervalSeconds_(interval), actions_(std::move(actions)), status_(status) {}
    Case case_;
    std::int64_t nextIntervalSeconds_;
    std::vector<AgentAction> actions_;
    std::optional<std::int64_t> status_;
};

}  // namespace orvo
