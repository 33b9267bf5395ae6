// One calendar pass over a large local Evolution calendar, as a whole process
// (bench/scenarios/eds_calendar.sh compares it with python3-icalendar).
//   bench_eds_calendar FILE STAGING
//     starts a private Evolution Data Server (its own session bus and home,
//     as the tests do) whose one local calendar's file is a copy of FILE,
//     then runs the calendar source over 2000 to 2027: every event staged
//     as stored. Prints the entries, the pass's time per event and the
//     process's peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "Platform/Linux/EDSCalendarAdapter.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/support/DiskSourceContext.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE STAGING\n", argv[0]);
        return 2;
    }
    orvo::test::PrivateEvolutionDataServer server(std::vector<std::pair<std::string, std::string>>{
        {"big.source", "[Data Source]\nDisplayName=Big\nEnabled=true\nParent=local-stub\n\n[Calendar]\n"
                       "BackendName=local\n"}});
    if (!server.problem().empty()) {
        std::fprintf(stderr, "%s\n", server.problem().c_str());
        return 1;
    }
    const auto folder = server.home() / ".local/share/evolution/calendar/big";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(argv[1], folder / "calendar.ics");

    int minted = 0;
    orvo::SourceContext context =
        orvo::test::diskSourceContext(server.home(), argv[2], [&] { return "e" + std::to_string(++minted); });
    context.dateStart = "2000-01-01";
    context.dateEnd = "2027-12-31";
    orvo::CollectorSourceInputs inputs;
    inputs.calendar = std::make_shared<orvo::EDSCalendarAdapter>("UTC");
    const auto start = std::chrono::steady_clock::now();
    // As a pass takes them: a batch at a time, each gone once recorded.
    std::size_t entries = 0;
    orvo::CollectorSources::collect(orvo::CollectorSourceKind::calendar, context, inputs,
                                    [&](orvo::SourceOutput&& batch) { entries += batch.entries.size(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("orvo %zu entries in %.3f s (%.3f ms per entry), peak RSS %.1f MiB\n", entries, seconds,
                entries == 0 ? 0.0 : seconds * 1000 / static_cast<double>(entries),
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
