#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

class OCRAdapter;

// Text extraction (Poppler, Tesseract, the office and rich-text readers) in a
// separate process with hard limits, so a hostile document costs at most the
// limits and a crash never reaches the agent. The worker gets each item as an
// open descriptor over a socket; it may open no file and reach no network
// (seccomp), and runs under CPU-time, address-space and output limits, with a
// wall-clock limit kept by this side. A worker that dies or overruns is ended
// and started again for the next item. A started worker says hello once it is
// ready; when the program cannot be run or dies before its hello, no worker
// is tried again in that indexing run and every later item of it is
// `unavailable` at once. The next run (`beginRun`) tries the program again.
// The worker leads its own process group and dies with the thread that
// started it (a parent-death signal), so no worker outlives the program.
class ExtractionWorker {
public:
    static constexpr const char* programName = "orvo-extract";
    // Where an installation keeps it, from the folder above the collector's.
    static constexpr const char* installedFolder = "libexec/orvo-collector";

    struct Limits {
        int cpuSeconds = 30;                                   // per item
        std::uint64_t addressSpaceBytes = std::uint64_t(1) << 30;
        std::uint64_t textBytes = std::uint64_t(16) << 20;     // the reply
        int wallSeconds = 120;                                 // per item
    };

    struct Options {
        std::string program;  // the worker executable
        bool ocr = false;     // whether images are recognised
        Limits limits;
        // Tests only: an item whose name begins "orvo-crash-worker" makes the worker abort.
        bool crashTrigger = false;
    };

    enum class Status { text, none, overLimit, unavailable };
    struct Outcome {
        Status status = Status::none;
        std::optional<std::string> text;
        std::string limit;  // for overLimit: "cpu", "memory", "output", "time" or "crash"
    };

    // Why no worker runs (after a start that failed so).
    enum class Unavailable { none, missing, notPermitted, cannotRun, exited, noAnswer };

    explicit ExtractionWorker(Options options);
    ~ExtractionWorker();
    ExtractionWorker(const ExtractionWorker&) = delete;
    ExtractionWorker& operator=(const ExtractionWorker&) = delete;

    // One item for `extractMany`: an open regular file (borrowed), its name and type.
    struct Request {
        int fd = -1;
        std::string name;
        std::optional<std::string> mime;
    };
    // Requests sent ahead of the reply being waited for, so that the worker
    // goes from one item to the next without waiting for this side.
    static constexpr std::size_t requestsAhead = 16;

    // The text of the open regular file `fd` (borrowed), named `name`. One item
    // at a time; never throws.
    Outcome extract(int fd, const std::string& name, const std::optional<std::string>& mime) noexcept;
    // The outcomes of the requests in their order, each as `extract` would give
    // it; several are with the worker at once. Each item has its own limits (its
    // time counts from the reply before it). When the worker ends on an item,
    // the requests it had not answered go to the next worker. Before each item
    // `stopped` (if any) is asked, once: once it says so no further outcome is
    // given (fewer outcomes than requests), and the replies to requests
    // already sent are read and dropped. Never throws.
    std::vector<Outcome> extractMany(const std::vector<Request>& requests,
                                     const std::function<bool()>& stopped = {}) noexcept;

    // Workers started after one died or was ended.
    int restarts() const;
    // Starts tried, failed ones included.
    int startAttempts() const;
    Unavailable unavailable() const;
    // An indexing run begins: a program that could not start in an earlier run
    // is tried again with the next item (it may have been installed or mended
    // since). Within a run one failed start holds for every later item: a start
    // per item would cost each item the failed start again.
    void beginRun();
    // Asked when an item came back `unavailable`: true the first time in a
    // run, then false until the next run, so that it is said once per run.
    bool unavailableToSay();
    // Ends the running worker (its whole process group) at once, from any
    // thread, and starts none again: the item in hand comes back `none` and
    // every later one too. For a program that stops.
    void interrupt() noexcept;
    // The worker program of the running one: "../libexec/orvo-collector/orvo-extract"
    // from its folder where installed, else "orvo-extract" beside it (a build tree).
    static std::string programBesideThisOne();

    // The worker's side: serves requests on `socket` until it closes. Applies
    // the limits and the seccomp filter first, then says hello. Returns the
    // exit code. In orvo_extraction (ExtractionService.cpp), with Poppler.
    static int serve(int socket, const OCRAdapter* ocr, const Limits& limits, bool crashTrigger);

private:
    bool start();
    void end() noexcept;
    Outcome ended(const std::string& limit) noexcept;
    // Sends one request; `ahead`: without waiting for room (false when there is none).
    bool send(const Request& request, bool ahead) noexcept;
    // The reply to the oldest request sent; a worker that dies or overruns is ended.
    Outcome reply() noexcept;

    Options options_;
    mutable std::mutex lock_;
    pid_t pid_ = -1;
    // The running worker's process group (its own id) for interrupt(); set
    // to -1 under groupLock_ before the worker is reaped, so a signal never
    // reaches a process that took its id afterwards.
    std::mutex groupLock_;
    pid_t group_ = -1;
    std::atomic<bool> interrupted_{false};
    int socket_ = -1;
    bool started_ = false;  // a worker was started before
    int restarts_ = 0;
    int startAttempts_ = 0;
    Unavailable unavailable_ = Unavailable::none;
    bool unavailableSaid_ = false;  // in this run
};

}  // namespace orvo
