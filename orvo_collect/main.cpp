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
#include "Platform/Linux/StartingSignals.h"

namespace {

// How long a new program may take to answer "--version" before it is taken
// for one that cannot start.
constexpr int startCheckSeconds = 30;

orvo::CollectorLogValue startFailure(orvo::ProgramFile::StartCheck::Result result) {
    using Result = orvo::ProgramFile::StartCheck::Result;
    switch (result) {
        case Result::cannotExecute: return orvo::CollectorLogValue::code("cannot_execute");
        case Result::failed: return orvo::CollectorLogValue::code("failed");
        case Result::died: return orvo::CollectorLogValue::code("died");
        case Result::noAnswer: return orvo::CollectorLogValue::code("no_answer");
        case Result::runs: break;
    }
    return orvo::CollectorLogValue::code("other");
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything blocks or changes a signal: what a new program is started with.
    const orvo::StartingSignals startingSignals = orvo::StartingSignals::now();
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
    environment.programReplaced = std::make_shared<std::atomic<bool>>(false);
    // The enrollment link on the command line: overwritten in place, as
    // /proc/PID/cmdline shows these very bytes to the user's other processes.
    environment.forgetArgument = [argc, argv](std::string_view text) {
        for (int i = 1; i < argc; ++i)
            if (argv[i] == text) std::fill_n(argv[i], text.size(), 'x');
    };
    // The program file being run from, as the agent watches it: after a new
    // program that could not start, the file that failed, so that only a
    // further change is tried.
    std::optional<orvo::ProgramFile> watched = program;
    for (;;) {
        environment.platform = orvo::makeLinuxPlatform(watched);
        *environment.programReplaced = false;
        int code = 1;
        // Before any other thread: SIGINT and SIGTERM then reach only the watcher.
        std::optional<orvo::collect::StopSignals> signals(std::in_place, environment.stop);
        code = orvo::collect::runCollector(args, std::cin, std::cout, std::cerr, environment);
        // The agent's program was replaced by an upgrade, and the agent has
        // released its lock and store: the new program goes on in this
        // process (a service manager keeps following it) with the same
        // arguments, the link among them still overwritten.
        if (!*environment.programReplaced || environment.stop->requested() || !program) return code;
        const orvo::CollectorLog log;
        // Tried first in a child: a new program that cannot start (not a
        // program, its interpreter missing, cut short) must not end the
        // agent while this one can go on collecting.
        const orvo::ProgramFile::StartCheck check = program->checkStarts(startCheckSeconds, startingSignals);
        if (environment.stop->requested()) return environment.stop->exitCode();
        if (check.result == orvo::ProgramFile::StartCheck::Result::runs) {
            // A stop asked for before now ends it here, as does one that
            // came since the watcher ended (blocked, pending); one that comes
            // from the exec on takes the course this process started with.
            signals.reset();
            if (const std::optional<int> pending = orvo::collect::takePendingStop()) {
                environment.stop->request(*pending);
                log.emit("run.stopped", {{"signal", orvo::CollectorLogValue::count(*pending)}});
            }
            if (environment.stop->requested()) return environment.stop->exitCode();
            const int error = program->execute(argv, startingSignals);
            log.emit("agent.program_start_failed", {{"reason", orvo::CollectorLogValue::code("cannot_execute")},
                                                    {"detail", orvo::CollectorLogValue::count(error)}});
        } else {
            log.emit("agent.program_start_failed", {{"reason", startFailure(check.result)},
                                                    {"detail", orvo::CollectorLogValue::count(check.detail)}});
        }
        // This program goes on collecting, watching the file that failed
        // until it changes again (or goes).
        watched = orvo::ProgramFile::at(program->path());
        if (!watched) watched = program;
    }
}
