#include "Platform/Linux/KeychainSecretStore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "Platform/Linux/FileSecretStore.h"

namespace orvo {

namespace {

// Items carry the schema's name as well ("xdg:schema"), so lookups never match
// another application's items with the same attributes.
const SecretSchema schema = {
    "com.quintar.collector.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"state_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"folder_mark", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The attribute that keys a folder's items by the mark its queue keeps.
constexpr const char* markAttribute = "folder_mark";
// The attribute by which the previous release keyed them (the folder's path
// then); the release before named no folder at all.
constexpr const char* folderAttribute = "state_folder";

// How long one store call waits for the Secret Service: a daemon that keeps
// its bus name and answers nothing (stopped) is said as not answering then,
// rather than after D-Bus's own timeouts of 25 s per message.
constexpr std::chrono::milliseconds answerTime{5000};
// After the call is cancelled at its deadline, how long its end is waited for
// (GDBus ends a cancelled call at once, on the next turn of the context).
constexpr std::chrono::milliseconds cancelledEndTime{2000};

using Deadline = std::chrono::steady_clock::time_point;

// A Secret Service that did not answer before the call's deadline.
struct Silent {};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The store's status for a failed Secret Service call.
[[noreturn]] void fail(GError* error) {
    std::int32_t status = SecretStoreError::io;
    if (error != nullptr) {
        if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
            status = SecretStoreError::interactionNotAllowed;
        } else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
            status = SecretStoreError::notAvailable;
        }
        g_error_free(error);
    }
    throw SecretStoreError(status);
}

// Whether a call failed because its item is gone (another process deleted it
// since it was found).
bool vanished(const GError* error) {
    return error != nullptr && ((error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
                                (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
                                                                   error->code == G_DBUS_ERROR_UNKNOWN_METHOD)));
}

// An item found by a search was gone when it was read or deleted.
struct Vanished {};

}  // namespace

// Where the store keeps to: not told yet, the keyring alone, the file store
// alone, or both where an enrollment did not record which.
enum class Kept : int { unknown, keyring, file, either };

namespace {

// Every call on the Secret Service runs under one lock for the process, with
// a main context of the store's own as the thread's default, which is
// drained after the call: what libsecret and GDBus leave to be dispatched
// later (the notice that a bus connection closed, the service's name watch)
// runs there rather than in a context nobody iterates, so a connection whose
// bus went away is let go and a later call can make a new one.
class ServiceCall {
public:
    ServiceCall() : lock_(shared().mutex), deadline_(std::chrono::steady_clock::now() + answerTime) {
        g_main_context_push_thread_default(shared().context);
    }
    ~ServiceCall() {
        while (g_main_context_iteration(shared().context, FALSE)) {
        }
        g_main_context_pop_thread_default(shared().context);
    }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;
    // When every D-Bus call of this store call has had its time.
    Deadline deadline() const noexcept { return deadline_; }

private:
    struct Shared {
        std::recursive_mutex mutex;
        GMainContext* context = g_main_context_new();  // lives as long as the process
    };
    static Shared& shared() {
        static Shared* one = new Shared;
        return *one;
    }
    std::lock_guard<std::recursive_mutex> lock_;
    Deadline deadline_;
};

// One asynchronous call's answer, kept until its caller takes it; when the
// caller gave up on it, the answer frees it.
struct Waiting {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
};

void answered(GObject*, GAsyncResult* result, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    if (waiting->abandoned) {
        delete waiting;
        return;
    }
    waiting->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Turns the calling thread's default context (ServiceCall's) once, waking by
// `until` at the latest.
void turnUntil(Deadline until) {
    GMainContext* context = g_main_context_get_thread_default();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
}

// Runs one of libsecret's or GDBus's asynchronous calls (`start` with a
// cancellable and the answer's callback) on ServiceCall's context and gives
// `finish`'s value for its answer. At the deadline the call is cancelled and
// Silent thrown, so that nothing is left waiting: the next call asks anew.
template <typename Start, typename Finish>
auto bounded(Deadline deadline, Start start, Finish finish, GError** error) {
    GCancellable* cancellable = g_cancellable_new();
    auto* waiting = new Waiting;
    start(cancellable, &answered, waiting);
    bool cancelled = false;
    const Deadline endWait = deadline + cancelledEndTime;
    while (waiting->result == nullptr) {
        if (!cancelled && std::chrono::steady_clock::now() >= deadline) {
            g_cancellable_cancel(cancellable);
            cancelled = true;
            continue;
        }
        if (cancelled && std::chrono::steady_clock::now() >= endWait) {
            // Its answer, when it comes, frees what it is kept in.
            waiting->abandoned = true;
            g_object_unref(cancellable);
            throw Silent{};
        }
        turnUntil(cancelled ? endWait : deadline);
    }
    GAsyncResult* result = std::exchange(waiting->result, nullptr);
    delete waiting;
    g_object_unref(cancellable);
    auto value = finish(result, error);
    g_object_unref(result);
    if (cancelled && *error != nullptr) {
        // However the cancelled call failed, the service did not answer in
        // time; one that answered as it was cancelled gives its answer.
        g_clear_error(error);
        throw Silent{};
    }
    return value;
}

}  // namespace

// One reference to the session's Secret Service, with the item attributes of
// the store.
class KeychainSecretStore::Service {
public:
    Service(SecretService* service, bool fresh, Deadline deadline) noexcept
        : service_(service), fresh_(fresh), deadline_(deadline) {}
    Service(Service&& o) noexcept
        : service_(std::exchange(o.service_, nullptr)), fresh_(o.fresh_), deadline_(o.deadline_) {}
    Service& operator=(Service&&) = delete;
    ~Service() {
        if (service_ != nullptr) g_object_unref(service_);
    }
    SecretService* get() const noexcept { return service_; }
    // Opened for this call rather than kept from an earlier one.
    bool fresh() const noexcept { return fresh_; }
    // When this store call's D-Bus calls have had their time.
    Deadline deadline() const noexcept { return deadline_; }

private:
    SecretService* service_;
    bool fresh_;
    Deadline deadline_;
};

struct KeychainSecretStore::Shared {
    std::atomic<bool> reportedFileStore{false};
    std::atomic<Kept> kept{Kept::unknown};
    CollectorLog log;

    // The folder's mark, and how an earlier release's items are proved to be
    // this folder's; guarded by `markLock`.
    mutable std::mutex markLock;
    std::optional<std::string> mark;
    std::string proofName;
    std::function<bool(const SecretBytes&)> ours;
    // Whether the keyring was searched for those items since they were told.
    bool olderSearched = false;
    // Set by the last search when an older item that may be this folder's
    // was locked: until it can be read, none of this folder's is missing.
    std::atomic<bool> olderUnproven{false};
    // Told that the folder's queue is of a release that keyed its items by
    // the folder's path; without it or a mark, the folder has no queue of
    // its own and owns no item of an older key.
    bool pathKeyed = false;
    // Run during a takeover, between finding older items and moving them.
    std::function<void()> takeOverHook;

    std::optional<std::string> currentMark() const {
        std::lock_guard guard(markLock);
        return mark;
    }

    void reportFileStore() {
        if (!reportedFileStore.exchange(true)) log.emit("secret_store.file_fallback");
    }

    // libsecret's shared service, made anew when `anew` or when its bus
    // connection closed (libsecret and GDBus would keep handing out the old
    // one); none when none answers by `deadline`.
    static std::optional<Service> take(bool anew, Deadline deadline) {
        if (anew) secret_service_disconnect();
        GMainContext* context = g_main_context_get_thread_default();  // ServiceCall's
        // A connection whose bus went away is let go once what holds it has
        // run here, some of it only after GDBus's worker saw the end: waited
        // for in short steps, a second at most.
        constexpr int steps = 50;
        for (int step = 0;; ++step) {
            while (g_main_context_iteration(context, FALSE)) {
            }
            GError* error = nullptr;
            GDBusConnection* bus = bounded(
                deadline,
                [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
                },
                [](GAsyncResult* result, GError** failure) { return g_bus_get_finish(result, failure); }, &error);
            if (bus == nullptr) {
                g_error_free(error);
                return std::nullopt;
            }
            if (!g_dbus_connection_is_closed(bus)) {
                // The bus going away must not end the process, as GDBus's
                // shared connection otherwise would (SIGTERM).
                g_dbus_connection_set_exit_on_close(bus, FALSE);
                SecretService* service = nullptr;
                try {
                    service = bounded(
                        deadline,
                        [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                            secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
                        },
                        [](GAsyncResult* result, GError** failure) { return secret_service_get_finish(result, failure); },
                        &error);
                } catch (const Silent&) {
                    g_object_unref(bus);
                    throw;
                }
                const bool sameBus = service != nullptr && g_dbus_proxy_get_connection(G_DBUS_PROXY(service)) == bus;
                g_object_unref(bus);
                if (sameBus) return Service(service, anew || step > 0, deadline);
                if (service == nullptr) {
                    g_error_free(error);
                    return std::nullopt;
                }
                g_object_unref(service);  // libsecret's, on a connection gone since
            } else {
                g_object_unref(bus);
            }
            if (step == steps) return std::nullopt;
            secret_service_disconnect();
            turnUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
    }
};

namespace {

// The attributes of one name (of every name where none is given), with the
// folder's key where given (a search without it finds the items of every
// folder and of none); the table borrows the texts.
struct Attributes {
    Attributes(const std::string& service, const std::optional<std::string>& accessGroup, const std::string* name,
               const char* keyAttribute = nullptr, const std::string* key = nullptr)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        if (name != nullptr) g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(name->c_str()));
        g_hash_table_insert(table, const_cast<char*>("access_group"),
                            const_cast<char*>(accessGroup ? accessGroup->c_str() : ""));
        if (key != nullptr) g_hash_table_insert(table, const_cast<char*>(keyAttribute), const_cast<char*>(key->c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service, std::optional<std::string> accessGroup,
                                         std::vector<std::string> trustedApplicationPaths, std::string stateFolder,
                                         CollectorLog log)
    : service_(std::move(service)),
      accessGroup_(std::move(accessGroup)),
      trustedApplicationPaths_(std::move(trustedApplicationPaths)),
      stateFolder_(std::move(stateFolder)),
      folderKey_(folderKey(stateFolder_)),
      shared_(std::make_shared<Shared>()) {
    shared_->log = std::move(log);
}

std::string KeychainSecretStore::folderKey(const std::string& stateFolder) {
    // One text for the folder however it was named (relative, through a
    // link, with a trailing "/"), so that both programs find its items.
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(stateFolder, error), error);
    if (error) path = std::filesystem::path(stateFolder).lexically_normal();
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

KeychainSecretStore KeychainSecretStore::standard(const std::string& bundlePath, std::string stateFolder,
                                                  CollectorLog log) {
    return KeychainSecretStore(std::string(defaultService), std::nullopt, trustedApplications(bundlePath),
                               std::move(stateFolder), std::move(log));
}

std::vector<std::string> KeychainSecretStore::trustedApplications(const std::string& bundlePath) {
    if (endsWith(bundlePath, agentBundleSuffix)) {
        return {bundlePath.substr(0, bundlePath.size() - agentBundleSuffix.size()), bundlePath};
    }
    if (endsWith(bundlePath, ".app")) {
        const std::string agent = bundlePath + std::string(agentBundleSuffix);
        struct stat st {};
        if (::stat(agent.c_str(), &st) == 0) return {bundlePath, agent};
    }
    return {};
}

bool KeychainSecretStore::onService(const std::function<void(const Service&)>& work, bool keyringOnly) const {
    const auto unanswered = [&] {
        // Kept to the keyring, its silence is said as such: the file
        // store holds nothing of this computer's.
        if (shared_->kept == Kept::keyring) throw SecretStoreError(SecretStoreError::notAvailable);
        if (shared_->kept == Kept::unknown && !keyringOnly) shared_->reportFileStore();
        return false;
    };
    for (const bool anew : {false, true}) {
        const ServiceCall call;
        const std::optional<Service> service = [&]() -> std::optional<Service> {
            try {
                return shared_->take(anew, call.deadline());
            } catch (const Silent&) {
                return std::nullopt;  // said below as no answer
            }
        }();
        if (!service) return unanswered();
        try {
            // An earlier release's items of this folder are moved under its
            // mark before anything is read, written or deleted.
            takeOverOlder(*service);
            work(*service);
            return true;
        } catch (const Silent&) {
            // A service that keeps its name and does not answer: asking it
            // again over a new connection would only wait as long again.
            return unanswered();
        } catch (const SecretStoreError& error) {
            // A connection kept from an earlier call may have lost its bus or
            // its daemon since: one more try on a new one.
            if (error.status() != SecretStoreError::notAvailable || service->fresh()) throw;
        }
    }
    return false;
}

FileSecretStore KeychainSecretStore::fileStore() const {
    // One folder per service and access group.
    return FileSecretStore(stateFolder_, accessGroup_ ? service_ + "--" + *accessGroup_ : service_);
}

namespace {

// The text of an item's attribute; none when the item lacks it.
std::optional<std::string> attribute(SecretItem* item, const char* name) {
    GHashTable* held = secret_item_get_attributes(item);
    if (held == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (const auto* text = static_cast<const char*>(g_hash_table_lookup(held, name))) value = text;
    g_hash_table_unref(held);
    return value;
}

// Which of the items found are kept: all, those with no mark (an earlier
// release's), or those that name neither a mark nor a folder.
enum class Keep { all, unmarked, ofNoFolder };

// The items of one name, found without unlocking anything: an unlock would
// need the user, and the agent has nobody to ask.
struct Items {
    Items(SecretService* service, Deadline deadline, GHashTable* attributes, SecretSearchFlags flags,
          Keep keep = Keep::all) {
        GError* error = nullptr;
        const auto all = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags);
        list = bounded(
            deadline,
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_search(service, &schema, attributes, all, cancellable, done, data);
            },
            [&](GAsyncResult* result, GError** failure) { return secret_service_search_finish(service, result, failure); },
            &error);
        if (error != nullptr) fail(error);
        if (keep != Keep::all) {
            for (GList* node = list; node != nullptr;) {
                GList* next = node->next;
                auto* item = static_cast<SecretItem*>(node->data);
                const bool named = attribute(item, markAttribute) ||
                                   (keep == Keep::ofNoFolder && attribute(item, folderAttribute));
                if (named) {
                    g_object_unref(node->data);
                    list = g_list_delete_link(list, node);
                }
                node = next;
            }
        }
    }
    ~Items() { g_list_free_full(list, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    GList* list = nullptr;
};

}  // namespace

bool KeychainSecretStore::useFallback() {
    keepIn(SecretPlace::file);
    return true;
}

void KeychainSecretStore::keepIn(SecretPlace place) {
    shared_->kept = place == SecretPlace::file ? Kept::file : Kept::keyring;
    if (place == SecretPlace::file) shared_->reportFileStore();
}

void KeychainSecretStore::keepInEither() { shared_->kept = Kept::either; }

std::optional<SecretPlace> KeychainSecretStore::place() const {
    switch (shared_->kept.load()) {
        case Kept::keyring: return SecretPlace::keyring;
        case Kept::file: return SecretPlace::file;
        case Kept::unknown:
        case Kept::either: break;
    }
    return std::nullopt;
}

std::optional<std::string> KeychainSecretStore::fileFolderHolding(const std::string& name) {
    try {
        switch (shared_->kept.load()) {
            case Kept::keyring: return std::nullopt;
            case Kept::file: {
                FileSecretStore files = fileStore();
                if (files.read(name)) return files.folder();
                return std::nullopt;
            }
            case Kept::unknown:
            case Kept::either: break;
        }
        const std::optional<SecretBytes> used = read(name);
        if (!used) return std::nullopt;
        FileSecretStore files = fileStore();
        const std::optional<SecretBytes> file = files.read(name);
        if (file && *file == *used) return files.folder();
    } catch (const SecretStoreError&) {
    }
    return std::nullopt;
}

std::optional<SecretPlace> KeychainSecretStore::placeHolding(const std::string& name) {
    if (const auto kept = place()) return read(name) ? kept : std::nullopt;
    const std::optional<SecretBytes> used = read(name);
    if (!used) return std::nullopt;
    // Read from the keyring first: the file's copy is the one in use only
    // when the keyring has none.
    const std::optional<SecretBytes> file = fileStore().read(name);
    return file && *file == *used ? SecretPlace::file : SecretPlace::keyring;
}

std::optional<std::string> KeychainSecretStore::filePath(const std::string& name) {
    if (shared_->kept == Kept::keyring) return std::nullopt;
    return fileStore().folder() + "/" + name;
}

namespace {

// The default collection, as its alias names it; none when there is none.
SecretCollection* defaultCollection(SecretService* service, Deadline deadline, GError** error) {
    return bounded(
        deadline,
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, done, data);
        },
        [](GAsyncResult* result, GError** failure) { return secret_collection_for_alias_finish(result, failure); }, error);
}

// The first unlocked item's value among `items` (its secret loaded first
// where `load`: an item gone meanwhile throws Vanished); `locked` is set when
// a locked item was passed over. None when no unlocked item has one.
std::optional<std::optional<SecretBytes>> firstValue(GList* items, Deadline deadline, bool load, bool& locked) {
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (load) {
            GError* error = nullptr;
            const gboolean loaded = bounded(
                deadline,
                [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    secret_item_load_secret(item, cancellable, done, data);
                },
                [&](GAsyncResult* result, GError** failure) { return secret_item_load_secret_finish(item, result, failure); },
                &error);
            if (!loaded && vanished(error)) {
                g_error_free(error);
                throw Vanished{};
            }
            if (!loaded) fail(error);
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<SecretBytes> result;
        if (bytes != nullptr) result = SecretBytes(reinterpret_cast<const std::uint8_t*>(bytes), length);
        secret_value_unref(value);
        return result;
    }
    return std::nullopt;
}

}  // namespace

bool KeychainSecretStore::defaultCollectionLocked(const Service& service) const {
    GError* error = nullptr;
    SecretCollection* collection = defaultCollection(service.get(), service.deadline(), &error);
    if (error != nullptr) fail(error);
    if (collection == nullptr) return false;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked;
}

std::optional<SecretBytes> KeychainSecretStore::readItem(const Service& service, const std::string& name,
                                                         std::optional<std::int32_t>& unproven) const {
    unproven.reset();
    bool locked = false;
    {
        const auto [keyAttribute, key] = ownKey();
        const Attributes attributes(service_, accessGroup_, &name, keyAttribute, &key);
        const Items items(service.get(), service.deadline(), attributes.table, SECRET_SEARCH_LOAD_SECRETS);
        if (auto value = firstValue(items.list, service.deadline(), false, locked)) return *value;
    }
    // The keychain's answer for an item it cannot open without the user (its
    // own, or an older one that may be this folder's).
    if (locked || shared_->olderUnproven) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
    // Missing only from a keyring that could have shown it: a locked
    // collection may hide what it holds.
    const Kept kept = shared_->kept;
    if ((kept == Kept::keyring || kept == Kept::either) && defaultCollectionLocked(service))
        unproven = SecretStoreError::interactionNotAllowed;
    return std::nullopt;
}

std::optional<SecretBytes> KeychainSecretStore::read(const std::string& name) {
    if (!FileSecretStore::isValidName(name)) throw SecretStoreError(SecretStoreError::param);
    const Kept kept = shared_->kept;
    if (kept == Kept::file) return fileStore().read(name);
    std::optional<SecretBytes> found;
    // Why the keyring that answered could not show that it lacks the name.
    std::optional<std::int32_t> unproven;
    bool answered = false;
    try {
        answered = onService([&](const Service& service) { found = readItem(service, name, unproven); });
    } catch (const SecretStoreError& error) {
        // Asked alongside the file store, a keyring that does not answer
        // proves nothing either way; the file store may still hold it.
        if (kept != Kept::either || error.status() != SecretStoreError::notAvailable) throw;
    }
    if (found) return found;
    if (kept == Kept::keyring) {
        if (unproven) throw SecretStoreError(*unproven);
        return std::nullopt;
    }
    std::optional<SecretBytes> file = fileStore().read(name);
    if (file || kept != Kept::either) return file;
    // Missing from both only where each store answered without it.
    if (!answered) throw SecretStoreError(SecretStoreError::notAvailable);
    if (unproven) throw SecretStoreError(*unproven);
    return std::nullopt;
}

void KeychainSecretStore::write(const std::string& name, const SecretBytes& value) {
    if (!FileSecretStore::isValidName(name)) throw SecretStoreError(SecretStoreError::param);
    if (shared_->kept == Kept::file) return fileStore().write(name, value);
    if (!onService([&](const Service& service) {
            writeItem(service, name, value);
            dropItemsTakenWord(service, name);
        }))
        return fileStore().write(name, value);
    // A copy left from a time without a Secret Service goes; failing to remove
    // it loses nothing, since the Secret Service is read first.
    try {
        fileStore().delete_(name);
    } catch (const SecretStoreError&) {
    }
}

void KeychainSecretStore::dropItemsTakenWord(const Service& service, const std::string& name) const {
    if (name != DeviceIdentityStore::credentialName) return;
    const std::string word(itemsTakenName);
    const auto [keyAttribute, key] = ownKey();
    const Attributes attributes(service_, accessGroup_, &word, keyAttribute, &key);
    const Items items(service.get(), service.deadline(), attributes.table, SECRET_SEARCH_NONE);
    deleteItems(service, items.list);
}

void KeychainSecretStore::writeItem(const Service& service, const std::string& name, const SecretBytes& value,
                                    const std::string* mark) const {
    GError* error = nullptr;
    // Creating or unlocking a collection would prompt the user: a missing or
    // locked default collection is refused instead.
    SecretCollection* collection = defaultCollection(service.get(), service.deadline(), &error);
    if (error != nullptr) fail(error);
    if (collection == nullptr) throw SecretStoreError(SecretStoreError::noDefaultKeychain);
    if (secret_collection_get_locked(collection)) {
        g_object_unref(collection);
        throw SecretStoreError(SecretStoreError::interactionNotAllowed);
    }
    const auto [ownAttribute, ownKeyText] = ownKey();
    const char* keyAttribute = mark != nullptr ? markAttribute : ownAttribute;
    const std::string& key = mark != nullptr ? *mark : ownKeyText;
    const Attributes attributes(service_, accessGroup_, &name, keyAttribute, &key);
    const auto bytes = value.reveal();
    // Copied into libsecret's own (wiped) memory.
    SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                           "application/octet-stream");
    const std::string itemLabel(label);
    // Replaces the item with the same attributes, so a name is one item.
    SecretItem* item = nullptr;
    try {
        item = bounded(
            service.deadline(),
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_create(collection, &schema, attributes.table, itemLabel.c_str(), secret,
                                   SECRET_ITEM_CREATE_REPLACE, cancellable, done, data);
            },
            [](GAsyncResult* result, GError** failure) { return secret_item_create_finish(result, failure); }, &error);
    } catch (const Silent&) {
        secret_value_unref(secret);
        g_object_unref(collection);
        throw;
    }
    secret_value_unref(secret);
    g_object_unref(collection);
    if (item == nullptr) fail(error);
    g_object_unref(item);
}

void KeychainSecretStore::delete_(const std::string& name) {
    if (!FileSecretStore::isValidName(name)) throw SecretStoreError(SecretStoreError::param);
    if (shared_->kept == Kept::file) {
        fileStore().delete_(name);
        // A copy the keyring may hold goes too where it can; a locked keyring
        // keeps it, and it is read only after the file store's.
        try {
            deleteFromKeyring(name);
        } catch (const SecretStoreError&) {
        }
        return;
    }
    const bool answered = deleteFromKeyring(name);
    fileStore().delete_(name);
    // Asked alongside the file store, a keyring that did not answer may
    // still hold it.
    if (!answered && shared_->kept == Kept::either) throw SecretStoreError(SecretStoreError::notAvailable);
}

bool KeychainSecretStore::deleteFromKeyring(const std::string& name) {
    return onService([&](const Service& service) {
        const auto [keyAttribute, key] = ownKey();
        const Attributes attributes(service_, accessGroup_, &name, keyAttribute, &key);
        const Items items(service.get(), service.deadline(), attributes.table, SECRET_SEARCH_NONE);
        deleteItems(service, items.list);
        dropItemsTakenWord(service, name);
        // An older item that may be this folder's is not proved gone.
        if (shared_->olderUnproven) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
    });
}

void KeychainSecretStore::deleteItems(const Service& service, GList* list) const {
    for (GList* node = list; node != nullptr; node = node->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
            throw SecretStoreError(SecretStoreError::interactionNotAllowed);
        }
    }
    for (GList* node = list; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        GError* error = nullptr;
        const gboolean deleted = bounded(
            service.deadline(),
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_delete(item, cancellable, done, data);
            },
            [&](GAsyncResult* result, GError** failure) { return secret_item_delete_finish(item, result, failure); },
            &error);
        // Deleted by another process since it was found: gone all the same.
        if (!deleted && vanished(error)) {
            g_error_free(error);
            continue;
        }
        if (!deleted) fail(error);
    }
}

std::pair<const char*, std::string> KeychainSecretStore::ownKey() const {
    std::lock_guard guard(shared_->markLock);
    if (shared_->mark) return {markAttribute, *shared_->mark};
    if (shared_->pathKeyed) return {folderAttribute, folderKey_};
    // A folder with no queue of its own: a key no older item carries, so it
    // neither reads nor deletes what a folder once at its path left there.
    return {markAttribute, "unqueued:" + folderKey_};
}

void KeychainSecretStore::keyItemsByPath() {
    std::lock_guard guard(shared_->markLock);
    shared_->pathKeyed = true;
}

bool KeychainSecretStore::deleteUnderMark(const std::string& mark, const std::string& name) {
    if (!FileSecretStore::isValidName(name) || mark.empty()) throw SecretStoreError(SecretStoreError::param);
    const bool answered = onService([&](const Service& service) {
        const Attributes attributes(service_, accessGroup_, &name, markAttribute, &mark);
        const Items items(service.get(), service.deadline(), attributes.table, SECRET_SEARCH_NONE);
        deleteItems(service, items.list);
    }, true);
    if (!answered) throw SecretStoreError(SecretStoreError::notAvailable);
    return true;
}

void KeychainSecretStore::duringTakeOver(std::function<void()> hook) {
    std::lock_guard guard(shared_->markLock);
    shared_->takeOverHook = std::move(hook);
}

void KeychainSecretStore::keyItemsBy(const std::string& mark) {
    std::lock_guard guard(shared_->markLock);
    if (shared_->mark != mark) shared_->olderSearched = false;
    shared_->mark = mark;
}

std::optional<std::string> KeychainSecretStore::itemsMark() const { return shared_->currentMark(); }

void KeychainSecretStore::giveBackTakenItems() {
    const std::optional<std::string> mark = shared_->currentMark();
    if (!mark || shared_->kept == Kept::file) return;
    const std::string word(itemsTakenName);
    const bool answered = onService([&](const Service& service) {
        // The words naming this folder's mark: left under the marks it took from.
        const Attributes words(service_, accessGroup_, &word);
        const Items left(service.get(), service.deadline(), words.table, SECRET_SEARCH_NONE);
        for (GList* node = left.list; node != nullptr; node = node->next) {
            auto* taken = static_cast<SecretItem*>(node->data);
            const std::optional<std::string> giver = attribute(taken, markAttribute);
            if (!giver || giver == mark || secret_item_get_locked(taken)) continue;
            bool locked = false;
            GList one{taken, nullptr, nullptr};
            const auto named = firstValue(&one, service.deadline(), true, locked);
            if (!named || !*named) continue;
            const auto bytes = (*named)->reveal();
            if (std::string(bytes.begin(), bytes.end()) != *mark) continue;
            const Attributes own(service_, accessGroup_, nullptr, markAttribute, &*mark);
            const Items group(service.get(), service.deadline(), own.table, SECRET_SEARCH_NONE);
            // Every item is written back before any goes, and this mark's word
            // before the giver's: an end between leaves what the next run,
            // refused again, finishes.
            GList* moved = nullptr;
            for (GList* member = group.list; member != nullptr; member = member->next) {
                auto* item = static_cast<SecretItem*>(member->data);
                if (secret_item_get_locked(item)) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
                const std::optional<std::string> name = attribute(item, "account");
                if (!name || *name == word) continue;
                GList single{item, nullptr, nullptr};
                const auto secret = firstValue(&single, service.deadline(), true, locked);
                if (secret && *secret) writeItem(service, *name, **secret, &*giver);
                moved = g_list_prepend(moved, item);
            }
            try {
                writeItem(service, word, SecretBytes(reinterpret_cast<const std::uint8_t*>(giver->data()), giver->size()),
                          &*mark);
                deleteItems(service, moved);
            } catch (...) {
                g_list_free(moved);
                throw;
            }
            g_list_free(moved);
            deleteItems(service, &one);
            shared_->log.emit("secret_store.items_given_back");
        }
    }, true);
    if (!answered) throw SecretStoreError(SecretStoreError::notAvailable);
}

void KeychainSecretStore::takeOverOlderItems(const std::string& proofName, std::function<bool(const SecretBytes&)> ours) {
    std::lock_guard guard(shared_->markLock);
    shared_->proofName = proofName;
    shared_->ours = std::move(ours);
    shared_->olderSearched = false;
}

void KeychainSecretStore::takeOverOlder(const Service& service) const {
    std::unique_lock guard(shared_->markLock);
    if (shared_->olderSearched || !shared_->ours || !shared_->mark) return;
    const std::string mark = *shared_->mark;
    const std::string proofName = shared_->proofName;
    const auto ours = shared_->ours;
    const auto hook = shared_->takeOverHook;
    guard.unlock();

    bool unproven = false;
    // An item gone between the search and its move was moved by another
    // process taking them over as well (the programs start together): the
    // search is made again, and finds them where that one put them.
    for (int attempt = 0;; ++attempt) {
        try {
            unproven = takeOverOnce(service, mark, proofName, ours, hook);
            break;
        } catch (const Vanished&) {
            if (attempt == 3) throw SecretStoreError(SecretStoreError::io);
        }
    }
    shared_->olderUnproven = unproven;
    guard.lock();
    if (shared_->mark == mark && !unproven) shared_->olderSearched = true;
}

bool KeychainSecretStore::takeOverOnce(const Service& service, const std::string& mark, const std::string& proofName,
                                       const std::function<bool(const SecretBytes&)>& ours,
                                       const std::function<void()>& hook) const {
    // Every item of the proof's name: an earlier release's one per folder
    // path, one that names none, and those of other marks (this folder's
    // own items under the mark it had before a restore lost it).
    // Items of this mark another copy of the folder took over are never
    // taken back: copies would take them from each other at every run.
    {
        const std::string word(itemsTakenName);
        const Attributes taken(service_, accessGroup_, &word, markAttribute, &mark);
        const Items takenWord(service.get(), service.deadline(), taken.table, SECRET_SEARCH_NONE);
        if (takenWord.list != nullptr) return false;
    }
    const Attributes proofs(service_, accessGroup_, &proofName);
    const Items candidates(service.get(), service.deadline(), proofs.table, SECRET_SEARCH_NONE);
    bool ownHeld = false;
    for (GList* node = candidates.list; node != nullptr; node = node->next)
        if (attribute(static_cast<SecretItem*>(node->data), markAttribute) == mark) ownHeld = true;
    if (hook) hook();
    bool unproven = false;
    for (GList* node = candidates.list; node != nullptr; node = node->next) {
        auto* proof = static_cast<SecretItem*>(node->data);
        const std::optional<std::string> itsMark = attribute(proof, markAttribute);
        if (itsMark == mark) continue;
        // Another mark's items are taken only while this folder holds none
        // of its own: a copy of the folder that kept its mark keeps them.
        if (itsMark && ownHeld) continue;
        // A locked item may be this folder's: searched again by a later call.
        if (secret_item_get_locked(proof)) {
            unproven = true;
            continue;
        }
        bool locked = false;
        GList one{proof, nullptr, nullptr};
        const auto value = firstValue(&one, service.deadline(), true, locked);
        if (!value || !*value || !ours(**value)) continue;
        // Its group: the items of every name kept under the same key.
        const std::optional<std::string> path = attribute(proof, folderAttribute);
        const char* keyAttribute = itsMark ? markAttribute : folderAttribute;
        const std::optional<std::string>& key = itsMark ? itsMark : path;
        const Attributes older(service_, accessGroup_, nullptr, keyAttribute, key ? &*key : nullptr);
        const Items group(service.get(), service.deadline(), older.table, SECRET_SEARCH_NONE,
                          itsMark ? Keep::all : path ? Keep::unmarked : Keep::ofNoFolder);
        // Every copy is written before any older item goes, so an end
        // between them leaves both, and the next search finishes the move.
        for (GList* member = group.list; member != nullptr; member = member->next) {
            auto* item = static_cast<SecretItem*>(member->data);
            if (secret_item_get_locked(item)) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
            const std::optional<std::string> name = attribute(item, "account");
            // A word left for the older key is not carried over.
            if (!name || *name == itemsTakenName) continue;
            const Attributes marked(service_, accessGroup_, &*name, markAttribute, &mark);
            const Items present(service.get(), service.deadline(), marked.table, SECRET_SEARCH_NONE);
            if (present.list != nullptr) continue;  // the folder's own wins
            GList single{item, nullptr, nullptr};
            const auto secret = firstValue(&single, service.deadline(), true, locked);
            if (secret && *secret) writeItem(service, *name, **secret);
        }
        deleteItems(service, group.list);
        // The copy of the folder still under that mark is told, and does not
        // take them back (a restored folder's original is gone, and nothing
        // reads it). Its value names this folder's mark, no secret.
        if (itsMark)
            writeItem(service, itemsTakenName,
                      SecretBytes(reinterpret_cast<const std::uint8_t*>(mark.data()), mark.size()), &*itsMark);
        shared_->log.emit("secret_store.items_taken_over");
        ownHeld = true;
    }
    return unproven;
}

}  // namespace orvo
