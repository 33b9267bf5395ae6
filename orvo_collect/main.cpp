#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/StopSignals.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/ProcessHardening.h"

int main(int argc, char** argv) {
    orvo::disableCoreDumps();  // a core would hold the device key
    std::vector<std::string> args(argv, argv + argc);
    orvo::collect::CollectorEnvironment environment;
    environment.dataHome = orvo::AgentPaths::dataHomeFromEnvironment();
    environment.stop = std::make_shared<orvo::collect::StopRequest>();
    environment.platform = orvo::makeLinuxPlatform();
    // The enrollment link on the command line: overwritten in place, as
    // /proc/PID/cmdline shows these very bytes to the user's other processes.
    environment.forgetArgument = [argc, argv](std::string_view text) {
        for (int i = 1; i < argc; ++i)
            if (argv[i] == text) std::fill_n(argv[i], text.size(), 'x');
    };
    // Before any other thread: SIGINT and SIGTERM then reach only the watcher.
    const orvo::collect::StopSignals signals(environment.stop);
    return orvo::collect::runCollector(std::move(args), std::cin, std::cout, std::cerr, environment);
}
