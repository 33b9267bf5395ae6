#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/StopSignals.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/ProcessHardening.h"
#include "Platform/Linux/ProgramFile.h"

int main(int argc, char** argv) {
    orvo::disableCoreDumps();  // a core would hold the device key
    // Before any thread. The collector reads no desktop settings, and GIO's
    // settings (dconf) would keep the session bus connection past a restart
    // of the bus, so that the keyring could not be reached again.
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    // First: the path this program was started by, which an upgrade later
    // makes name another file.
    const std::optional<orvo::ProgramFile> program = orvo::ProgramFile::startedBy(argc > 0 ? argv[0] : nullptr);
    std::vector<std::string> args(argv, argv + argc);
    orvo::collect::CollectorEnvironment environment;
    environment.dataHome = orvo::AgentPaths::dataHomeFromEnvironment();
    environment.stop = std::make_shared<orvo::collect::StopRequest>();
    environment.platform = orvo::makeLinuxPlatform(program);
    environment.programReplaced = std::make_shared<std::atomic<bool>>(false);
    // The enrollment link on the command line: overwritten in place, as
    // /proc/PID/cmdline shows these very bytes to the user's other processes.
    environment.forgetArgument = [argc, argv](std::string_view text) {
        for (int i = 1; i < argc; ++i)
            if (argv[i] == text) std::fill_n(argv[i], text.size(), 'x');
    };
    int code = 1;
    {
        // Before any other thread: SIGINT and SIGTERM then reach only the watcher.
        const orvo::collect::StopSignals signals(environment.stop);
        code = orvo::collect::runCollector(std::move(args), std::cin, std::cout, std::cerr, environment);
    }
    // The agent's program was replaced by an upgrade, and the agent has
    // released its lock and store: the new program goes on in this process
    // (a service manager keeps following it) with the same arguments, the
    // link among them still overwritten. A stop asked for before now ends
    // it here; one that comes from now on stays blocked and pending, and the
    // new program takes it.
    if (*environment.programReplaced && !environment.stop->requested() && program) {
        const int error = program->execute(argv);
        orvo::CollectorLog().emit("agent.program_start_failed", {{"errno", orvo::CollectorLogValue::count(error)}});
        return 1;
    }
    return code;
}
