#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatContext.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"
#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"
#include "OrvoCollectorAgent/Runtime/FileEventStream.h"
#include "OrvoCollectorAgent/Runtime/IOThrottle.h"
#include "OrvoCollectorAgent/Runtime/NotificationCenter.h"
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "OrvoCollectorAgent/Runtime/PowerEventObserver.h"
#include "OrvoCollectorKit/Live/CurrentLiveActions.h"
#include "OrvoCollectorKit/Live/RelayClient.h"
#include "OrvoCollectorKit/Live/RelayTiming.h"
#include "OrvoCollectorKit/Live/RelayTransport.h"
#include "orvo_collect/AgentLoop.h"
#include "orvo_collect/AgentUploads.h"
#include "orvo_collect/CollectorRun.h"
#include "orvo_collect/ProgramWatch.h"
#include "orvo_collect/Wake.h"
#include "Platform/Platform.h"

namespace orvo::collect {

// The background agent: the concurrent machinery around the agent loop (the
// heartbeat on a thread of its own, the file-event stream, the power observer
// and the application's signals) and the operations the loop runs with. Its
// platform services come from the platform record; a service the record
// leaves out stays off.
//
// Every handler that runs on another thread only records, pokes the wake
// object or pokes the heartbeat; none throws. The agent stops its machinery
// and waits for it before a revocation wipe closes the store, and when it is
// destroyed.
class Agent {
public:
    static constexpr double eventLatencySeconds = 5.0;
    // How long a stop waits for a heartbeat in flight (it may carry the
    // "wiping" acknowledgement) before it cancels the client's requests.
    static constexpr std::chrono::seconds heartbeatGrace{30};
    // The longest stretch between two looks at the program file: a removed
    // package stops the agent within it, with or without a service manager.
    static constexpr std::int64_t programCheckSeconds = 60;

    Agent(CollectorRun& run, const Platform& platform);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Throttled disk I/O, the heartbeat, the upload drain, the relay, the file
    // events, the power observer and the signal observers, in that order. Once.
    void start();
    // The agent loop over the real operations; ends only by CollectorExit:
    // 0 once the agent was told to stop and its machinery has ended.
    [[noreturn]] void runLoop();
    AgentLoopOperations loopOperations();

    // The heartbeat's context provider: device, tool, activity, scope
    // versions, conditions, permissions and index freshness.
    HeartbeatContext conditionsSnapshot() const;
    void handlePowerEvent(PowerTransition transition) noexcept;
    void handleFileChanges(const std::vector<FileChange>& changes) noexcept;
    // The application changed the state (pokes the loop and the heartbeat) or
    // the permissions (pokes the heartbeat only).
    void stateChanged() noexcept;
    void permissionsChanged() noexcept;

    // The upload drain, the relay, the heartbeat, the file events and the
    // power observer stop, and this returns once they have; a heartbeat that
    // does not end within the grace time has its requests cancelled. Idempotent.
    void stop() noexcept;
    // The device was revoked (the heartbeat learnt it): every request and
    // transfer in flight ends at once, and the loop's next sleep returns at
    // once so that it wipes. Never throws.
    void revoked() noexcept;

    // The operations behind the loop's rotate, scope and wipe.
    void rotateCredential();
    ScopeDecision refreshScope();
    void adoptScope(const ScopeBlock& block);
    [[noreturn]] void wipeAndExit();

    Wake& wake() noexcept { return *wake_; }
    HeartbeatLoop& heartbeat() noexcept { return *heartbeat_; }
    bool watching() const;
    // The queue drained beside the loop.
    AgentUploads& uploads() noexcept { return *uploads_; }
    // Queued entries that may be uploaded now (collecting, tier allowed).
    std::int64_t sendableUploads() const noexcept;
    // The scope in use as the loop last replaced it; safe from any thread.
    std::shared_ptr<const ScopeSetup> scope() const;
    // The relay client, when live search runs.
    const std::shared_ptr<RelayClient>& relay() const noexcept { return relay_; }

    // Sleeps between turns, looking at the program file at least every
    // programCheckSeconds and at every wake; once it is removed or replaced,
    // says so and stops the loop: removed, the agent then ends with 0;
    // replaced, runLoop ends with CollectorExit::programReplaced, and the
    // new program takes over this process. A look that fails is said once
    // (until the program is seen again) and changes nothing.
    void sleepBetweenTurns(std::int64_t seconds);
    // Whether the loop ended because the program file was replaced.
    bool programReplaced() const noexcept { return programReplaced_; }

private:
    // Whether the loop goes on: the program file is still the one this
    // process runs from, or could not be looked at.
    bool programStillHere();
    void startRelay();
    // One round of the drain beside the loop, over the scope in use.
    void drainUploads(const std::function<bool()>& yield) noexcept;
    // The relay's collection side for the scope in use.
    std::shared_ptr<LiveCollectorActions> scopeLiveActions() const;
    void startFileEvents();
    std::shared_ptr<const FileEventJournal> journal() const;

    CollectorRun& run_;
    const Platform platform_;
    const std::shared_ptr<DiskIOPolicy> diskPolicy_;
    const std::shared_ptr<PermissionProbe> permissions_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::shared_ptr<DeviceConditionsProbe> conditions_;
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    // The loop's thread only: the look at the program this agent runs from,
    // and whether the program was found replaced.
    ProgramWatch programWatch_;
    bool programReplaced_ = false;
    bool programRemoved_ = false;
    // The loop's thread only: the failure of the scope's fetch last said, until a fetch succeeds.
    std::optional<std::string> scopeFailureSaid_;

    // Guards the replacement of run_.scope (on the loop's thread) against
    // readers on other threads (the heartbeat's context, scope()).
    mutable std::mutex scopeLock_;
    ScopeBlock setUpFor_;  // the block the run's plan and builder were made for; the loop's thread only

    mutable std::mutex journalLock_;
    std::shared_ptr<const FileEventJournal> journal_;  // guarded by journalLock_

    std::shared_ptr<HeartbeatLoop> heartbeat_;
    std::unique_ptr<AgentUploads> uploads_;
    std::mutex heartbeatEndLock_;
    std::condition_variable heartbeatEnded_;
    bool heartbeatDone_ = false;  // guarded by heartbeatEndLock_

    // Last, so that their threads end before anything they use goes.
    mutable std::mutex streamLock_;
    std::unique_ptr<FileEventStream> stream_;  // guarded by streamLock_
    bool watching_ = false;                    // guarded by streamLock_
    std::unique_ptr<PowerEventObserver> power_;
    std::shared_ptr<CurrentLiveActions> liveActions_;  // set before the relay starts; replaced on a new scope
    std::shared_ptr<RelayClient> relay_;
    std::jthread relayThread_;
    std::jthread heartbeatThread_;
    bool started_ = false;
};

}  // namespace orvo::collect
