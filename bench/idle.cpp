// Idle cost of the agent's event sources.
//   bench_idle --tree DIR [--idle-seconds N] [--bus ADDRESS] [--changes N]
// makes 10,000 folders under DIR (100 x 100) unless they exist, starts the
// file-event stream over DIR with the agent's 5 s latency, the power observer,
// the device-conditions probe (on ADDRESS: a bus with logind and
// NetworkManager stand-ins) and the heartbeat loop on its real timer (its beat
// answers at once with the first interval of 300 s, so the idle time is its
// wait between beats), and lets them sit idle for N seconds (default 60).
// Prints the CPU time used meanwhile (clock of the process and /proc/self/stat)
// and the wake-ups (voluntary and involuntary context switches of every
// thread but the main one, from /proc/self/task/*/status). Then writes one new
// file into each of N folders (default 10,000) and reports how long the
// changes take to reach the stream's consumer, first with the 5 s latency and
// then, over the same files again, with none.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"
#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"
#include "Platform/Linux/InotifyFileEventStream.h"
#include "Platform/Linux/LinuxConditionsProbe.h"
#include "Platform/Linux/LogindPowerEventObserver.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double processCPU() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// utime + stime of /proc/self/stat, in seconds.
double statCPU() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Switches {
    long long voluntary = 0, involuntary = 0;
    int threads = 0;
};

// Context switches of every thread except the main one (which only sleeps here).
Switches threadSwitches() {
    Switches s;
    const std::string self = std::to_string(getpid());
    DIR* d = opendir("/proc/self/task");
    if (!d) return s;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        ++s.threads;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary += std::stoll(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary += std::stoll(line.substr(27));
        }
    }
    closedir(d);
    return s;
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::string folder(const std::string& tree, int i) {
    return tree + "/d" + std::to_string(i / 100) + "/e" + std::to_string(i % 100);
}

// Counts the distinct files that reached the consumer.
class Consumer {
public:
    void operator()(std::vector<FileChange> batch) {
        std::lock_guard guard(lock_);
        ++batches_;
        for (auto& c : batch) {
            if (c.flags.meets(FileEventFlags::needsFullRewalk)) ++dropped_;
            if (c.flags.contains(FileEventFlags::itemIsFile)) seen_.insert(c.path);
        }
        plan_ = RewalkPlan::folding(plan_, batch, roots_);
        changed_.notify_all();
    }
    void reset(std::vector<std::string> roots) {
        std::lock_guard guard(lock_);
        seen_.clear();
        batches_ = dropped_ = 0;
        plan_.reset();
        roots_ = std::move(roots);
    }
    bool waitFor(std::size_t files, std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return seen_.size() >= files; });
    }
    std::string summary() {
        std::lock_guard guard(lock_);
        const RewalkPlan plan = plan_.value_or(RewalkPlan{});
        char text[200];
        std::snprintf(text, sizeof text, "files_seen %zu batches %d dropped_events %d plan %s roots %zu", seen_.size(),
                      batches_, dropped_, plan.full ? "full" : "folders", plan.roots.size());
        return text;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> seen_;
    int batches_ = 0, dropped_ = 0;
    std::optional<RewalkPlan> plan_;
    std::vector<std::string> roots_;
};

void changes(const std::string& tree, int count, InotifyFileEventStream& stream, Consumer& consumer, double latency,
             const char* label) {
    consumer.reset({tree});
    if (!stream.start({tree}, std::nullopt, latency)) {
        std::printf("changes %s: the stream did not start\n", label);
        return;
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string path = folder(tree, i) + "/changed.txt";
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const ssize_t written = write(fd, "changed\n", 8);
        (void)written;
        close(fd);
    }
    const double writing = seconds(start);
    const bool all = consumer.waitFor(std::size_t(count), std::chrono::seconds(120));
    const double delivered = seconds(start);
    std::printf("changes %s: latency %.2f s files %d writing %.3f s all_delivered %s after %.3f s (%.3f s after the last write) %s\n",
                label, latency, count, writing, all ? "yes" : "NO", delivered, delivered - writing,
                consumer.summary().c_str());
    stream.stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::string tree;
    std::optional<std::string> bus;
    int idleSeconds = 60, changeCount = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--tree") tree = argv[i + 1];
        else if (option == "--bus") bus = argv[i + 1];
        else if (option == "--idle-seconds") idleSeconds = std::stoi(argv[i + 1]);
        else if (option == "--changes") changeCount = std::stoi(argv[i + 1]);
    }
    if (tree.empty()) {
        std::fprintf(stderr, "usage: bench_idle --tree DIR [--idle-seconds N] [--bus ADDRESS] [--changes N]\n");
        return 2;
    }
    for (int i = 0; i < 10000; ++i) {
        mkdir((tree + "/d" + std::to_string(i / 100)).c_str(), 0700);
        mkdir(folder(tree, i).c_str(), 0700);
    }

    Consumer consumer;
    InotifyFileEventStream stream(std::ref(consumer));
    const auto setup = Clock::now();
    const double cpuBeforeStart = processCPU();
    if (!stream.start({tree}, std::nullopt, 5.0)) {
        std::fprintf(stderr, "the file-event stream did not start\n");
        return 1;
    }
    std::printf("start: %zu folders watched in %.3f s (cpu %.3f s)\n", stream.watchedFolders(), seconds(setup),
                processCPU() - cpuBeforeStart);
    LogindPowerEventObserver power([](PowerTransition) {}, bus ? bus : systemBusAddress());
    const bool powerRuns = power.start();
    LinuxConditionsProbe probe({"/sys", bus ? bus : systemBusAddress()});
    const auto conditions = probe.current();
    std::printf("start: power observer %s; conditions probe metered=%d battery=%d; rss %ld KiB\n",
                powerRuns ? "registered" : "NOT registered (no logind)", conditions.meteredNetwork,
                conditions.onBattery, rssKiB());

    HeartbeatLoop heartbeat(
        [](const HeartbeatContext&, std::chrono::system_clock::time_point) {
            return HeartbeatExchange::Result::ok(HeartbeatLoop::initialIntervalSeconds, {});
        },
        [] { return HeartbeatContext{}; }, [](const std::vector<AgentAction>&) {}, [] {});
    std::jthread heartbeatThread([&heartbeat](std::stop_token stop) { heartbeat.run(stop); });
    while (heartbeat.beats() < 1 || !heartbeat.sleeping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("start: heartbeat loop beat once and sleeps\n");

    const Switches before = threadSwitches();
    const double cpu0 = processCPU(), stat0 = statCPU();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double wall = seconds(idleStart);
    const double cpu = processCPU() - cpu0, stat = statCPU() - stat0;
    const Switches after = threadSwitches();
    std::printf("idle: %.1f s wall, cpu %.6f s (%.4f%% of one core), /proc/self/stat cpu %.2f s; "
                "%d threads besides main: %lld voluntary + %lld involuntary context switches (%.3f wake-ups/s)\n",
                wall, cpu, 100.0 * cpu / wall, stat, after.threads, after.voluntary - before.voluntary,
                after.involuntary - before.involuntary,
                double(after.voluntary - before.voluntary + after.involuntary - before.involuntary) / wall);

    heartbeatThread.request_stop();
    heartbeatThread.join();
    stream.stop();
    changes(tree, changeCount, stream, consumer, 5.0, "agent");
    changes(tree, changeCount, stream, consumer, 0.0, "immediate");
    std::printf("end: rss %ld KiB\n", rssKiB());
    return 0;
}
