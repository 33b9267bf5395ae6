#pragma once
// The user's Evolution Data Server: where a Linux desktop keeps address books
// and calendars. Every call to it is bounded in time, so a service that hangs
// never holds a walk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"

typedef struct _GCancellable GCancellable;
typedef struct _GError GError;
typedef struct _ESourceRegistry ESourceRegistry;
typedef struct _ESource ESource;

namespace orvo {

// How the process that had a call ended, when that is why the call failed:
// `leaving` (still on the bus, its objects already withdrawn) or `gone`.
enum class ProcessEnd { none, leaving, gone };

// A call to the service failed; code is "ETIMEDOUT" when it ran out of time,
// "ENOENT" when there is no service, else "EIO".
class EDSError : public std::runtime_error {
public:
    EDSError(std::string code, const std::string& what, ProcessEnd processEnd = ProcessEnd::none)
        : std::runtime_error(what), code_(std::move(code)), processEnd_(processEnd) {}
    const std::string& code() const noexcept { return code_; }
    ProcessEnd processEnd() const noexcept { return processEnd_; }

private:
    std::string code_;
    ProcessEnd processEnd_;
};

namespace EvolutionDataServer {

// How long one call (opening the registry, connecting to a book or calendar,
// one fetch) may take.
inline constexpr std::chrono::seconds callLimit{60};
// Books and calendars are opened without waiting for a remote account to
// connect: what is collected is what this computer holds (a remote book's
// cache), and a computer without network would otherwise wait for nothing.
inline constexpr std::uint32_t noConnectWait = static_cast<std::uint32_t>(-1);

// Cancels its GCancellable when the limit passes; the call that holds it then
// returns with G_IO_ERROR_CANCELLED.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const noexcept;
    bool expired() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The error of a failed call as EDSError: "ETIMEDOUT" when `deadline`
// expired, "ENOENT" when the service is not there, else "EIO". Frees `error`.
EDSError failure(GError* error, const Deadline& deadline, const std::string& what);

// Runs `attempt` (one book or calendar, opened and read) again when it
// failed because the factory serving it ended. A factory ends some seconds
// after its last client closes; a call that reaches it then finds it leaving
// (tried again until it has left, within the call limit) or gone (tried once
// more: that call starts a new factory). Any other failure is thrown at once.
void retryingWhileTheFactoryEnds(const std::function<void()>& attempt);

// The source registry, or EDSError when the service cannot be reached within
// `limit` (no session bus, Evolution Data Server not installed).
struct RegistryRelease {
    void operator()(ESourceRegistry* registry) const;
};
using Registry = std::unique_ptr<ESourceRegistry, RegistryRelease>;
Registry openRegistry(std::chrono::milliseconds limit = callLimit);

// The sources of one extension ("Address Book", "Calendar"), enabled or not,
// sorted by their uid so every walk goes in the same order. Each holds a
// reference, dropped with the list.
struct SourceRelease {
    void operator()(ESource* source) const;
};
using Source = std::unique_ptr<ESource, SourceRelease>;
std::vector<Source> sources(ESourceRegistry* registry, const char* extension);
std::string uid(ESource* source);
std::string displayName(ESource* source);

// Whether the service answers within `limit`.
bool available(std::chrono::milliseconds limit = callLimit);

// Adds the address-book and calendar adapters to a real run's inputs when the
// service answers; without it both stay absent, and the two kinds are
// reported as not found on this computer.
void addStores(CollectorSourceInputs& inputs, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A C string the library may leave null, as text (empty when null).
inline std::string text(const char* value) { return value ? value : ""; }

}  // namespace EvolutionDataServer

}  // namespace orvo
