#include "Platform/Linux/NetworkManagerMeteredMonitor.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "Platform/Linux/SdBusConnection.h"

namespace orvo {

namespace {
constexpr const char* kNetworkManagerService = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kInterface = "org.freedesktop.NetworkManager";
constexpr std::uint64_t kNetworkManagerCallTimeoutUs = 5'000'000;

// Reads a variant holding "u"; false when the message holds something else.
bool readMeteredVariant(sd_bus_message* m, std::uint32_t& value) {
    if (sd_bus_message_enter_container(m, 'v', "u") <= 0) return false;
    const bool ok = sd_bus_message_read(m, "u", &value) > 0;
    sd_bus_message_exit_container(m);
    return ok;
}

sd_bus_message* newGetMetered(sd_bus* bus) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kNetworkManagerService, kNetworkManagerPath, "org.freedesktop.DBus.Properties", "Get") < 0)
        return nullptr;
    // Never start NetworkManager just to ask it.
    if (sd_bus_message_set_auto_start(m, 0) < 0 || sd_bus_message_append(m, "ss", kInterface, "Metered") < 0) {
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}
}  // namespace

struct NetworkManagerMeteredMonitor::Callbacks {
    Handler* handler = nullptr;
    sd_bus_slot* changed = nullptr;
    sd_bus_slot* owner = nullptr;
    sd_bus_slot* pendingGet = nullptr;

    ~Callbacks() {
        sd_bus_slot_unref(pendingGet);
        sd_bus_slot_unref(owner);
        sd_bus_slot_unref(changed);
    }

    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Callbacks*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) <= 0 || std::strcmp(interface, kInterface) != 0) return 0;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(m, "s", &name) <= 0) return 0;
            std::uint32_t value = 0;
            if (std::strcmp(name, "Metered") == 0) {
                if (readMeteredVariant(m, value)) (*self->handler)(isMetered(value));
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return 0;
            }
            sd_bus_message_exit_container(m);
        }
        return 0;
    }

    static int onGetReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Callbacks*>(userdata);
        self->pendingGet = sd_bus_slot_unref(self->pendingGet);
        std::uint32_t value = 0;
        (*self->handler)(!sd_bus_message_is_method_error(m, nullptr) && readMeteredVariant(m, value) && isMetered(value));
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Callbacks*>(userdata);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0) return 0;
        if (!newOwner || !*newOwner) {
            (*self->handler)(false);  // gone: nothing says metered
            return 0;
        }
        // Back (or replaced): ask it afresh.
        sd_bus* bus = sd_bus_message_get_bus(m);
        sd_bus_message* get = newGetMetered(bus);
        if (!get) return 0;
        self->pendingGet = sd_bus_slot_unref(self->pendingGet);
        sd_bus_call_async(bus, &self->pendingGet, get, &Callbacks::onGetReply, self, kNetworkManagerCallTimeoutUs);
        sd_bus_message_unref(get);
        return 0;
    }
};

NetworkManagerMeteredMonitor::NetworkManagerMeteredMonitor(const std::string& busAddress, Handler handler)
    : handler_(std::move(handler)) {
    try {
        bus_ = std::make_unique<SdBusConnection>(busAddress);
    } catch (const DBusError&) {
        handler_(false);
        return;
    }
    sd_bus* bus = bus_->get();
    callbacks_ = std::make_unique<Callbacks>();
    callbacks_->handler = &handler_;
    // Subscribe before the first read, so no change falls between the two.
    const int r1 = sd_bus_match_signal(bus, &callbacks_->changed, kNetworkManagerService, kNetworkManagerPath, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", &Callbacks::onPropertiesChanged, callbacks_.get());
    const int r2 = sd_bus_add_match(bus, &callbacks_->owner,
                                    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                    "arg0='org.freedesktop.NetworkManager'",
                                    &Callbacks::onOwnerChanged, callbacks_.get());
    bool metered = false;
    if (sd_bus_message* get = newGetMetered(bus)) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::uint32_t value = 0;
        if (sd_bus_call(bus, get, kNetworkManagerCallTimeoutUs, &error, &reply) >= 0 && readMeteredVariant(reply, value))
            metered = isMetered(value);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(get);
    }
    handler_(metered);
    if (r1 < 0 || r2 < 0) return;  // nothing to follow
    thread_ = std::jthread([this](std::stop_token token) {
        if (!bus_->run(token)) handler_(false);  // bus lost: no information any more
    });
}

NetworkManagerMeteredMonitor::~NetworkManagerMeteredMonitor() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    callbacks_.reset();
    bus_.reset();
}

}  // namespace orvo
