// Finding the user's Evolution Data Server: absent when there is no session
// bus, and bounded in time when something holds the service's name without
// answering. Each test runs in a process of its own (the session bus of a
// process is chosen once).
#include "Platform/Linux/EvolutionDataServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"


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

}  // namespace
}  // namespace orvo
