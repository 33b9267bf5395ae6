#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/StopSignals.h"
#include "Platform/Linux/LinuxPlatform.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    orvo::collect::CollectorEnvironment environment;
    environment.stop = std::make_shared<orvo::collect::StopRequest>();
    environment.platform = orvo::makeLinuxPlatform();
    // Before any other thread: SIGINT and SIGTERM then reach only the watcher.
    const orvo::collect::StopSignals signals(environment.stop);
    return orvo::collect::runCollector(args, std::cin, std::cout, std::cerr, environment);
}
