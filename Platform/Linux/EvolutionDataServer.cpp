/*
 * Bounds each call to the Evolution Data Server in time and turns its failures into EDSError. A
 * Deadline runs a timer thread that cancels a GCancellable once its limit passes, unless the
 * Deadline is destroyed first; calls take that cancellable, and failure() then reads the deadline
 * and the GError to pick a code and how the serving factory ended. retryingWhileTheFactoryEnds
 * repeats an attempt after those endings. openRegistry waits for the registry on a detached thread
 * it can abandon, and addStores installs the adapters only when that opening succeeds.
 */
#include "Platform/Linux/EvolutionDataServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libedataserver/libedataserver.h>

#include "Platform/Linux/EDSCalendarAdapter.h"
#include "Platform/Linux/EDSContactsAdapter.h"

namespace orvo::EvolutionDataServer {

struct Deadline::State {
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    std::atomic<bool> expired{false};
    std::thread timer;
};

Deadline::Deadline(std::chrono::milliseconds limit) : state_(std::make_unique<State>()) {
    State* s = state_.get();
    // The predicate guards against spurious wakes: wait_for returns false only when the limit
    // passed with finished still unset, and only then is the cancellable cancelled.
    s->timer = std::thread([s, limit] {
        std::unique_lock lock(s->mutex);
        if (!s->wake.wait_for(lock, limit, [s] { return s->finished; })) {
            s->expired = true;
            g_cancellable_cancel(s->cancellable);
        }
    });
}

// Setting finished under the mutex before notifying means the timer either sees it at its check or
// is woken by the notify. The join has to come before the unref, since until then the timer may
// still cancel the cancellable.
Deadline::~Deadline() {
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
    }
    state_->wake.notify_all();
    state_->timer.join();
    g_object_unref(state_->cancellable);
}

GCancellable* Deadline::cancellable() const noexcept { return state_->cancellable; }
bool Deadline::expired() const noexcept { return state_->expired; }

EDSError failure(GError* error, const Deadline& deadline, const std::string& what) {
    std::string code = "EIO";
    std::string message = what;
    // An expired deadline outranks the error itself, so a call cancelled by it
    // (G_IO_ERROR_CANCELLED) is reported as ETIMEDOUT.
    if (deadline.expired()) {
        code = "ETIMEDOUT";
    } else if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND))) {
        code = "ENOENT";
    }
    // What a call gets from a factory that ended after the client found it:
    // its object already withdrawn as it leaves, or its bus name gone (or no
    // answer before it left). Never our own deadline, which cancels.
    ProcessEnd processEnd = ProcessEnd::none;
    // A missing service can be both: G_DBUS_ERROR_SERVICE_UNKNOWN gives ENOENT and `gone`
    // together.
    if (!deadline.expired() && error && error->domain == G_DBUS_ERROR) {
        if (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT) {
            processEnd = ProcessEnd::leaving;
        } else if (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                   error->code == G_DBUS_ERROR_NO_REPLY) {
            processEnd = ProcessEnd::gone;
        }
    }
    if (error) {
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    return EDSError(code, message, processEnd);
}

// Traced: `leaving` is tried again every 20 ms until callLimit (60 s from the first try) has
// passed, then thrown. `gone` is tried once more, and a second `gone` is thrown. A `leaving` after
// a `gone` still pauses and retries within the limit.
void retryingWhileTheFactoryEnds(const std::function<void()>& attempt) {
    const auto end = std::chrono::steady_clock::now() + callLimit;
    bool triedAfterGone = false;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const EDSError& e) {
            // A leaving factory answers at once; a short pause lets it go.
            if (e.processEnd() == ProcessEnd::leaving && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (e.processEnd() == ProcessEnd::gone && !triedAfterGone) {
                triedAfterGone = true;
                continue;
            }
            throw;
        }
    }
}

void RegistryRelease::operator()(ESourceRegistry* registry) const { g_object_unref(registry); }
void SourceRelease::operator()(ESource* source) const { g_object_unref(source); }

Registry openRegistry(std::chrono::milliseconds limit) {
    // The registry starts in a thread of its own and waits there for the
    // service without looking at a cancellable; so the wait is ours: past the
    // limit the opening is abandoned (and cleaned up when it ends).
    struct Opening {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        ESourceRegistry* registry = nullptr;
        GError* error = nullptr;
        GCancellable* cancellable = g_cancellable_new();
    };
    // Shared so the thread keeps Opening alive after the caller has thrown on the timeout and
    // returned.
    auto opening = std::make_shared<Opening>();
    std::thread([opening] {
        GError* error = nullptr;
        ESourceRegistry* registry = e_source_registry_new_sync(opening->cancellable, &error);
        std::lock_guard lock(opening->mutex);
        // Once abandoned, no caller will take the results, so they are freed here under the lock.
        if (opening->abandoned) {
            if (registry) g_object_unref(registry);
            if (error) g_error_free(error);
        } else {
            opening->registry = registry;
            opening->error = error;
        }
        // The caller cancels only while holding this lock and before done is set, so the
        // cancellable is still alive whenever it does.
        g_object_unref(opening->cancellable);
        opening->done = true;
        opening->finished.notify_all();
    }).detach();

    std::unique_lock lock(opening->mutex);
    if (!opening->finished.wait_for(lock, limit, [&] { return opening->done; })) {
        opening->abandoned = true;
        g_cancellable_cancel(opening->cancellable);
        throw EDSError("ETIMEDOUT", "the Evolution Data Server did not answer in time");
    }
    if (!opening->registry) {
        // A fresh Deadline that cannot have expired yet, so failure() picks ENOENT or EIO from the
        // service's own error.
        const Deadline settled(limit);  // not expired: the error is the service's
        throw failure(opening->error, settled, "the Evolution Data Server did not answer");
    }
    return Registry(opening->registry);
}

std::vector<Source> sources(ESourceRegistry* registry, const char* extension) {
    std::vector<Source> out;
    GList* list = e_source_registry_list_sources(registry, extension);
    for (GList* item = list; item; item = item->next) out.emplace_back(static_cast<ESource*>(item->data));
    g_list_free(list);  // the references now belong to `out`
    // A source without a uid compares as the empty string and so sorts first.
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return uid(a.get()) < uid(b.get()); });
    return out;
}

std::string uid(ESource* source) {
    const gchar* text = e_source_get_uid(source);
    return text ? text : "";
}

std::string displayName(ESource* source) {
    const gchar* text = e_source_get_display_name(source);
    return text ? text : "";
}

bool available(std::chrono::milliseconds limit) {
    try {
        (void)openRegistry(limit);
        return true;
    } catch (const EDSError&) {
        return false;
    }
}

void addStores(CollectorSourceInputs& inputs, std::chrono::milliseconds limit) {
    // The adapters are made without this registry; each of them opens what it needs later.
    if (!available(limit)) return;
    inputs.contacts = std::make_shared<EDSContactsAdapter>();
    inputs.calendar = std::make_shared<EDSCalendarAdapter>();
}

}  // namespace orvo::EvolutionDataServer
