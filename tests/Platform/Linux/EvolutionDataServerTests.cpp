// Finding the user's Evolution Data Server: absent when there is no session
// bus, bounded in time when something holds the service's name without
// answering, and read all the same when a factory ends as it is reached. Each
// test runs in a process of its own (the session bus of a process is chosen
// once).
#include "Platform/Linux/EvolutionDataServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "Platform/Linux/EDSCalendarAdapter.h"
#include "Platform/Linux/EDSContactsAdapter.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"
#include "tests/support/EvolutionDataServerSeeding.h"


namespace orvo {
namespace {

TEST(EvolutionDataServer, WithoutASessionBusContactsAndCalendarAreNotFoundOnThisComputer) {
    test::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(EvolutionDataServer::available(std::chrono::seconds(5)));
    try {
        (void)EvolutionDataServer::openRegistry(std::chrono::seconds(5));
        ADD_FAILURE() << "a registry without a bus";
    } catch (const EDSError& e) {
        EXPECT_EQ(e.code(), "ENOENT") << e.what();
    }
    CollectorSourceInputs inputs;
    EvolutionDataServer::addStores(inputs, std::chrono::seconds(5));
    EXPECT_EQ(inputs.contacts, nullptr);
    EXPECT_EQ(inputs.calendar, nullptr);

    // The walk then says so, with one refused entry each.
    SourceContext context;
    context.home = dir.path().string();
    context.mintID = [] { return std::string("u"); };
    for (const CollectorSourceKind kind : {CollectorSourceKind::contacts, CollectorSourceKind::calendar}) {
        const SourceOutput out = CollectorSources::collect(kind, context, inputs);
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].locator, UnavailableKinds::locatorPrefix(kind));
        EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
    }
}

// Something owns the registry's name but never answers: the call ends at its
// limit, with ETIMEDOUT, instead of holding the walk.
TEST(EvolutionDataServer, AServiceThatNeverAnswersEndsAtTheTimeLimit) {
    test::TempDir dir;
    test::PrivateSessionBus bus(dir.path());
    if (bus.address().empty()) {
        if (test::PrivateEvolutionDataServer::mustRun()) FAIL() << "no private session bus";
        GTEST_SKIP() << "no private session bus";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    test::PrivateEvolutionDataServer::keepRunningWhenTheBusCloses();
    // dbus-python without a main loop takes the name and reads nothing.
    test::ChildProcess silent({"/usr/bin/python3", "-c",
                               "import dbus, time\n"
                               "b = dbus.SessionBus()\n"
                               "b.request_name('org.gnome.evolution.dataserver.Sources5')\n"
                               "print('ready', flush=True)\n"
                               "time.sleep(600)\n"});
    ASSERT_EQ(silent.readLine(std::chrono::seconds(20)), "ready");
    try {
        (void)EvolutionDataServer::openRegistry(std::chrono::seconds(2));
        ADD_FAILURE() << "a registry from a service that never answers";
    } catch (const EDSError& e) {
        // Our limit ended it: the bus's own timeout would say EIO.
        EXPECT_EQ(e.code(), "ETIMEDOUT") << e.what();
    }
}

// The process that owns `name` on the session bus (0 when none does).
pid_t busNameOwner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// The next line of `monitor` that holds `text` (false when its output ends first).
bool lineWith(test::ChildProcess& monitor, const std::string& text) {
    while (const auto line = monitor.readLine(std::chrono::seconds(60)))
        if (line->find(text) != std::string::npos) return true;
    return false;
}

// The one contact the factory tests seed in the system address book; gives its uid.
std::string addSeededContact() {
    return test::addContact("system-address-book",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Berg;Ida;;;\r\nFN:Ida Berg\r\nEND:VCARD\r\n");
}

// What an adapter read: whether the seeded item was among it, and what it refused.
struct ReadResult {
    bool seededRead = false;
    std::vector<PIMStoreFailure> failures;
};

std::string described(const std::vector<PIMStoreFailure>& failures) {
    std::string out;
    for (const PIMStoreFailure& f : failures) out += f.locator + " (" + f.code + ") ";
    return out;
}

// A factory of the service ends some seconds after its last client closes; a
// collector that connects just then has found a process that is gone before
// it answers. Here that moment is made certain: while a client of ours holds
// the factory it is stopped, the adapter connects, and once the bus has handed
// the factory the adapter's first call (dbus-monitor prints it) the factory is
// killed. The book or calendar is read all the same, from the factory the bus
// starts next, and nothing is refused.
TEST(EvolutionDataServer, ABookOrCalendarWhoseFactoryEndsAsItIsOpenedIsReadFromTheNextFactory) {
    test::PrivateEvolutionDataServer eds;
    ORVO_REQUIRE_EDS(eds);
    ORVO_REQUIRE_PEER(test::commandExists("dbus-monitor"), "dbus-monitor is not installed");
    const std::string contactUID = addSeededContact();
    ASSERT_FALSE(contactUID.empty());
    test::addEvents("system-calendar",
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvo//Tests//EN\r\n"
                    "BEGIN:VEVENT\r\nUID:hearing@example.org\r\nDTSTAMP:20250301T000000Z\r\n"
                    "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:Hearing\r\nEND:VEVENT\r\n"
                    "END:VCALENDAR\r\n");
    const CalendarTime from = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1};
    const CalendarTime to = std::chrono::sys_days{std::chrono::year{2025} / 4 / 1};

    struct Case {
        const char* factory;      // its name on the bus
        const char* factoryPath;  // the object every client calls first
        const char* source;       // the book or calendar a client of ours holds open
        std::function<EClient*(ESource*)> hold;
        std::function<ReadResult()> read;
    };
    const Case cases[] = {
        {"org.gnome.evolution.dataserver.AddressBook10", "/org/gnome/evolution/dataserver/AddressBookFactory",
         "system-address-book",
         [](ESource* source) {
             return e_book_client_connect_sync(source, EvolutionDataServer::noConnectWait, nullptr, nullptr);
         },
         [&] {
             EDSContactsAdapter adapter;
             const auto contacts = adapter.contacts();
             const bool seeded = std::any_of(contacts.begin(), contacts.end(), [&](const VCardContact& c) {
                 return c.identifier == "system-address-book/" + contactUID;
             });
             return ReadResult{seeded, adapter.failures()};
         }},
        {"org.gnome.evolution.dataserver.Calendar8", "/org/gnome/evolution/dataserver/CalendarFactory",
         "system-calendar",
         [](ESource* source) {
             return e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                              EvolutionDataServer::noConnectWait, nullptr, nullptr);
         },
         [&] {
             EDSCalendarAdapter adapter("UTC");
             const auto events = adapter.events(from, to);
             const bool seeded = std::any_of(events.begin(), events.end(), [](const CalendarEvent& e) {
                 return e.identifier == "system-calendar/hearing@example.org";
             });
             return ReadResult{seeded, adapter.failures()};
         }},
    };
    const EvolutionDataServer::Registry registry = EvolutionDataServer::openRegistry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factory);
        // Held open, the factory cannot end on its own while it is found and stopped.
        ESource* source = e_source_registry_ref_source(registry.get(), c.source);
        ASSERT_NE(source, nullptr);
        const std::unique_ptr<EClient, void (*)(gpointer)> holder(c.hold(source), g_object_unref);
        g_object_unref(source);
        ASSERT_NE(holder, nullptr);
        const pid_t factory = busNameOwner(c.factory);
        ASSERT_GT(factory, 0);
        test::ChildProcess monitor(
            {"dbus-monitor", "--session", std::string("type='method_call',path='") + c.factoryPath + "'"});
        ASSERT_TRUE(lineWith(monitor, "member=NameLost"));  // it monitors from here on

        // Never left stopped, whatever fails: killed before the read is awaited.
        std::future<ReadResult> reading;
        struct Stopped {
            pid_t pid;
            void killNow() {
                if (pid > 0) ::kill(pid, SIGKILL);
                pid = 0;
            }
            ~Stopped() { killNow(); }
        } stopped{0};
        ASSERT_EQ(::kill(factory, SIGSTOP), 0);
        stopped.pid = factory;
        reading = std::async(std::launch::async, c.read);
        ASSERT_TRUE(lineWith(monitor, std::string("path=") + c.factoryPath));
        stopped.killNow();

        const ReadResult result = reading.get();
        EXPECT_TRUE(result.seededRead);
        EXPECT_TRUE(result.failures.empty()) << described(result.failures);
    }
}

// A factory on its way out is still on the bus for a moment with its objects
// already withdrawn: every call gets "no such object". Here a stand-in takes
// the address-book factory's name and serves nothing; once the adapter has
// been turned away and come back (its second call to open the book), the
// stand-in leaves. The adapter keeps trying while it is leaving and reads the
// book from the factory the bus starts next, refusing nothing.
TEST(EvolutionDataServer, ABookWhoseFactoryIsLeavingIsReadOnceItHasLeft) {
    test::PrivateEvolutionDataServer eds;
    ORVO_REQUIRE_EDS(eds);
    ORVO_REQUIRE_PEER(test::commandExists("dbus-monitor"), "dbus-monitor is not installed");
    const std::string contactUID = addSeededContact();
    ASSERT_FALSE(contactUID.empty());
    const std::string path = "/org/gnome/evolution/dataserver/AddressBookFactory";
    test::ChildProcess monitor({"dbus-monitor", "--session", "type='method_call',path='" + path + "'"});
    ASSERT_TRUE(lineWith(monitor, "member=NameLost"));  // it monitors from here on
    // It answers every call to the service's objects as a factory on its way
    // out does: "no such object".
    test::ChildProcess leaving(
        {"/usr/bin/python3", "-c",
         "from gi.repository import Gio, GLib\n"
         "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
         "def refuse(connection, message, incoming):\n"
         "    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \\\n"
         "            message.get_path().startswith('/org/gnome/evolution/'):\n"
         "        connection.send_message(message.new_method_error_literal(\n"
         "            'org.freedesktop.DBus.Error.UnknownObject', 'Object does not exist at path ' +\n"
         "            message.get_path()), Gio.DBusSendMessageFlags.NONE)\n"
         "        return None\n"
         "    return message\n"
         "bus.add_filter(refuse)\n"
         "Gio.bus_own_name_on_connection(bus, 'org.gnome.evolution.dataserver.AddressBook10',\n"
         "    Gio.BusNameOwnerFlags.REPLACE, lambda *a: print('ready', flush=True), None)\n"
         "GLib.MainLoop().run()\n"});
    ASSERT_EQ(leaving.readLine(std::chrono::seconds(20)), "ready");

    auto reading = std::async(std::launch::async, [&] {
        EDSContactsAdapter adapter;
        const auto contacts = adapter.contacts();
        const bool seeded = std::any_of(contacts.begin(), contacts.end(), [&](const VCardContact& c) {
            return c.identifier == "system-address-book/" + contactUID;
        });
        return ReadResult{seeded, adapter.failures()};
    });
    const bool cameBack = lineWith(monitor, "member=OpenAddressBook") && lineWith(monitor, "member=OpenAddressBook");
    leaving.stop();
    ASSERT_TRUE(cameBack);
    const ReadResult result = reading.get();
    EXPECT_TRUE(result.seededRead);
    EXPECT_TRUE(result.failures.empty()) << described(result.failures);
}

}  // namespace
}  // namespace orvo
