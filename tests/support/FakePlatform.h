#pragma once
// The platform record of in-process tests: the real file system and cloner
// on the test's temporary folders, an HTTP session that records every
// request before handing it to a real one (a loopback peer), a clock the test
// moves, an in-memory secret store, fixed conditions and permissions, and no
// relay, file events, power events, signals or OCR unless a test adds them.
// Only seams are faked here; every product class a test drives is the
// shipped one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Runtime/DeviceConditionsProbe.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/PermissionProbe.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "Platform/Platform.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"

namespace orvo::test {

// Hands every request to `inner` and keeps what was asked and answered.
class RecordingHTTPSession final : public HTTPSession {
public:
    struct Exchange {
        std::string method;
        std::string url;
        std::int64_t status = 0;  // 0: no answer (a transport failure)
        // The thread that asked: with several uploads in flight, one upload's
        // requests are told from another's by it, not by their order.
        std::thread::id thread;
    };

    explicit RecordingHTTPSession(std::shared_ptr<HTTPSession> inner = std::make_shared<CurlHTTPSession>())
        : inner_(std::move(inner)) {}

    HTTPResponse perform(const HTTPRequest& request) override {
        Exchange exchange{request.method, request.url, 0, std::this_thread::get_id()};
        try {
            if (beforeRequest) beforeRequest(request);
            HTTPResponse response = inner_->perform(request);
            exchange.status = response.status;
            keep(std::move(exchange));
            return response;
        } catch (...) {
            keep(std::move(exchange));
            throw;
        }
    }

    // Called on the asking thread before each request goes out (set before the run starts).
    std::function<void(const HTTPRequest&)> beforeRequest;

    std::vector<Exchange> exchanges() const {
        const std::lock_guard held(lock_);
        return exchanges_;
    }
    // The exchanges whose URL path contains `part` (for example "/manifests").
    std::vector<Exchange> exchangesTo(const std::string& part) const {
        std::vector<Exchange> found;
        for (auto& exchange : exchanges())
            if (exchange.url.find(part) != std::string::npos) found.push_back(exchange);
        return found;
    }

private:
    void keep(Exchange exchange) {
        const std::lock_guard held(lock_);
        exchanges_.push_back(std::move(exchange));
    }

    std::shared_ptr<HTTPSession> inner_;
    mutable std::mutex lock_;
    std::vector<Exchange> exchanges_;  // guarded by lock_
};

// A wall clock that moves only when the test moves it. It starts at the real
// time, so that a server that checks signing times accepts what is signed.
class FakeClock {
public:
    using Clock = std::chrono::system_clock;
    Clock::time_point now() const {
        const std::lock_guard held(lock_);
        return now_;
    }
    void advance(std::chrono::seconds by) {
        const std::lock_guard held(lock_);
        now_ += by;
    }

private:
    mutable std::mutex lock_;
    Clock::time_point now_ = Clock::now();
};

// The fakes of one test, and the platform record over them.
struct FakePlatform {
    std::shared_ptr<RecordingHTTPSession> session = std::make_shared<RecordingHTTPSession>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FixedConditionsProbe> conditions = std::make_shared<FixedConditionsProbe>();
    std::shared_ptr<FixedPermissionProbe> permissions = std::make_shared<FixedPermissionProbe>(PermissionMap{});

    Platform platform() const {
        Platform p;
        p.makeFileSystem = [] { return std::shared_ptr<FileSystemSource>(std::make_shared<LinuxFileSystemSource>()); };
        p.fileCloner = std::make_shared<LinuxFileCloner>();
        p.makeHTTPSession = [session = session] { return std::shared_ptr<HTTPSession>(session); };
        p.makeSecretStore = [secrets = secrets](const std::string&, const std::string&, const CollectorLog&) {
            return std::shared_ptr<SecretStore>(secrets);
        };
        p.makeConditionsProbe = [conditions = conditions] { return std::shared_ptr<DeviceConditionsProbe>(conditions); };
        p.makePermissionProbe = [permissions = permissions](const std::string&) {
            return std::shared_ptr<PermissionProbe>(permissions);
        };
        p.osVersion = [] { return std::string("Test OS 1.0"); };
        p.now = [clock = clock] { return clock->now(); };
        return p;
    }

    // The part of platform() a pass reads, as a program hands it on.
    pass::PassMachine machine() const {
        const Platform p = platform();
        return pass::PassMachine{.makeFileSystem = p.makeFileSystem,
                                 .fileCloner = p.fileCloner,
                                 .mboxReader = p.mboxReader,
                                 .diskPolicy = p.diskPolicy,
                                 .now = p.now};
    }
};

}  // namespace orvo::test
