// One calendar pass over a large local Evolution calendar, as a whole process
// (bench/scenarios/eds_calendar.sh compares it with python3-icalendar).
//   bench_eds_calendar FILE STAGING
//     starts a private Evolution Data Server (its own session bus and home,
//     as the tests do) whose one local calendar's file is a copy of FILE,
//     then runs the calendar source over 2000 to 2027: every event staged
//     as stored. Prints where the memory goes as the pass asks the store
//     (after each call: the events it answered and their staged texts, the
//     heap in use, the process's resident and peak memory), then the
//     entries, the pass's time per event and the process's peak RSS.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "Platform/Linux/EDSCalendarAdapter.h"
#include "tests/Platform/Linux/PrivateEvolutionDataServer.h"
#include "tests/support/DiskSourceContext.h"

namespace {

double mebibytes(double bytes) { return bytes / (1024.0 * 1024.0); }

// The heap in use, the resident memory now and the peak so far.
std::string memoryNow() {
    const struct mallinfo2 heap = ::mallinfo2();
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    char out[160];
    std::snprintf(out, sizeof out, "heap in use %.1f MiB, resident %.1f MiB, peak %.1f MiB",
                  mebibytes(static_cast<double>(heap.uordblks + heap.hblkhd)),
                  mebibytes(static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE))),
                  static_cast<double>(usage.ru_maxrss) / 1024.0);
    return out;
}

// The pass's own adapter, saying after each call what it answered and how
// much memory the process holds.
class Sampled final : public orvo::CalendarAdapter {
public:
    explicit Sampled(std::shared_ptr<const orvo::CalendarAdapter> inner) : inner_(std::move(inner)) {}
    std::vector<orvo::CalendarEvent> events(orvo::CalendarTime start, orvo::CalendarTime end) const override {
        auto out = inner_->events(start, end);
        std::size_t texts = 0;
        for (const orvo::CalendarEvent& event : out) texts += event.storedText ? event.storedText->size() : 0;
        std::printf("  events call: %zu events, their staged texts %.1f MiB; %s\n", out.size(),
                    mebibytes(static_cast<double>(texts)), memoryNow().c_str());
        return out;
    }
    std::vector<orvo::PIMStoreFailure> failures() const override { return inner_->failures(); }
    orvo::CalendarListItems listItems() const override {
        auto out = inner_->listItems();
        std::printf("  lists call: %zu items; %s\n", out.items.size(), memoryNow().c_str());
        return out;
    }
    std::shared_ptr<const orvo::CalendarAdapter> forOnePass(ListedBefore listedBefore) const override {
        auto pass = inner_->forOnePass(std::move(listedBefore));
        return std::make_shared<Sampled>(pass ? pass : inner_);
    }

private:
    std::shared_ptr<const orvo::CalendarAdapter> inner_;
};

}  // namespace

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
    inputs.calendar = std::make_shared<Sampled>(std::make_shared<orvo::EDSCalendarAdapter>("UTC"));
    std::printf("  before the pass (file %.1f MiB): %s\n",
                mebibytes(static_cast<double>(std::filesystem::file_size(argv[1]))), memoryNow().c_str());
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
