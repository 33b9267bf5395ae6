#include "orvo_collect/CollectorProgram.h"

#include <openssl/crypto.h>
#include <sqlite3.h>
#include <pwd.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatExchange.h"
#include "OrvoCollectorAgent/Heartbeat/HeartbeatLoop.h"
#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexDrainer.h"
#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/IndexQueue.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/UnreadableIdentity.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"
#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "orvo_collect/AgentStartup.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/Enrollment.h"
#include "orvo_collect/EventRecords.h"
#include "orvo_collect/FixtureModes.h"
#include "orvo_collect/LocalCommands.h"
#include "orvo_collect/ProgramSupport.h"
#include "orvo_collect/ProgramWatch.h"
#include "orvo_collect/RunSetup.h"
#include "orvo_collect/ScopeGate.h"
#include "orvo_collect/StatusReport.h"
#include "orvo_collect/TerminalAcceptance.h"
#include "orvo_collect/Wake.h"

namespace orvo::collect {

namespace {

// A removed program ends a waiting agent; a new one is started in its place.
void endIfProgramChanged(ProgramWatch& program, const CollectorLog& log) {
    switch (program.look()) {
        case ProgramWatch::Verdict::goOn: return;
        case ProgramWatch::Verdict::removed:
            log.emit("agent.stopped");
            throw CollectorExit::programRemoved();
        case ProgramWatch::Verdict::replaced: throw CollectorExit::programReplaced();
    }
}

constexpr const char* rootMessage = "--root must be an absolute path (see --help)";
// A longer --wait is no bound at all (and would not fit the clock).
constexpr std::int64_t maxWaitSeconds = std::int64_t{100} * 366 * 24 * 3600;
constexpr const char* incompleteRecordMessage =
    "this device's enrollment record is incomplete; ask the firm for a new enrollment link and run again with "
    "--enroll and that link";

// A queue that cannot be read says nothing about the enrollment: it is not
// called incomplete, which would send the custodian for a new link.
std::string queueUnreadable(const std::exception& error) {
    return std::string("the local queue could not be read (") + error.what() + "); nothing was sent";
}

std::optional<std::string> standardized(const std::string& path) {
    try {
        return Walker::standardizePath(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string systemUserHome() {
    const uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// The state folder and what the collector keeps in it must be this user's
// alone: an existing folder of this user is tightened to 0700; every folder
// and file inside is looked at through the opened folder, never through a
// link, and tightened or refused.
// The first of the folders above `folder` that is there but is not a folder
// (a file where a folder of the path should be); none otherwise.
std::optional<std::string> aboveNotAFolder(const std::string& folder) {
    std::vector<std::filesystem::path> above;
    for (std::filesystem::path p = std::filesystem::path(folder).parent_path(); p.has_relative_path();
         p = p.parent_path())
        above.push_back(p);
    for (auto p = above.rbegin(); p != above.rend(); ++p) {
        struct stat st {};
        if (::stat(p->c_str(), &st) != 0) return std::nullopt;
        if (!S_ISDIR(st.st_mode)) return p->string();
    }
    return std::nullopt;
}

// The folders inside the secrets folder, looked at as the state folder's own
// entries are: a link or another's folder there is named as not private,
// before an identity is looked for in it. (A secret file the store cannot
// read is said by the secret store, as an unreadable credential.)
std::optional<std::string> firstSecretNotPrivate(int stateFolder) {
    const FileDescriptor secrets(::openat(stateFolder, "secrets", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!secrets.isOpen()) return std::nullopt;  // absent, or refused by the check before
    const std::vector<std::string> spaces = ConfinedFolder::names(secrets.get()).value_or(std::vector<std::string>{});
    if (const auto refused = StateFolderEntries::firstNotPrivate(secrets.get(), spaces, {}))
        return "secrets/" + *refused;
    return std::nullopt;
}

constexpr const char* notPrivate = " is not private (owner or mode); fix or remove it";

// Ends the program for an entry of the state folder that was refused: a link
// as a link (whoever made it, whatever it leads to, it is never followed),
// which leaves the folder unusable as it is placed (2, as --help says), the
// rest as not private.
[[noreturn]] void refuseEntry(const Terminal& terminal, int stateFolder, const std::string& entry) {
    struct stat st {};
    if (::fstatat(stateFolder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        terminal.fail(entry + " in the state folder is a symbolic link, which the collector never follows; put what "
                              "it leads to in its place, or remove it",
                      2);
    terminal.fail(entry + " in the state folder" + notPrivate, 1);
}

// The nearest folder above a missing state folder, when this account cannot
// make folders in it (its mode or owner); none otherwise.
std::optional<std::string> aboveNotWritable(const std::string& folder) {
    for (std::filesystem::path p = std::filesystem::path(folder).parent_path(); p.has_relative_path();
         p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && ::access(p.c_str(), W_OK | X_OK) != 0) return p.string();
        return std::nullopt;
    }
    return std::nullopt;
}

void checkStateFolder(const Terminal& terminal, const std::string& folder) {
    switch (PrivateFile::tightenStateFolder(folder)) {
        case PrivateFile::FolderCheck::notPrivate: {
            // A file where a folder above it should be is no question of privacy.
            if (const auto file = aboveNotAFolder(folder))
                terminal.fail("the state folder " + folder + " cannot be made: " + *file +
                                  " is not a folder; make it one or choose another state folder with --state-dir",
                              2);
            // Nor is a file given as the folder itself.
            struct stat st {};
            if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                terminal.fail("the state folder " + folder +
                                  " is not a folder; remove it or choose another state folder with --state-dir",
                              2);
            terminal.fail("the state folder " + folder + notPrivate, 1);
        }
        case PrivateFile::FolderCheck::link:
            terminal.fail("the state folder " + folder +
                              " is a symbolic link, which the collector never follows; give the folder itself or "
                              "choose another state folder with --state-dir",
                          2);
        case PrivateFile::FolderCheck::absent: return;
        case PrivateFile::FolderCheck::privateFolder: break;
    }
    const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.isOpen()) {
        if (errno == ENOENT) return;
        terminal.fail("the state folder " + folder + notPrivate, 1);
    }
    std::vector<std::string> files{RevocationRecord::fileName, "query-log.jsonl", CollectorLock::fileName,
                                   AgentStateRecord::fileName};
    // A folder of this account's where the agent's settings belong is no
    // question of privacy: the settings are said broken, and written anew.
    if (struct stat settings {}; !(::fstatat(opened.get(), "agent.json", &settings, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(settings.st_mode) && settings.st_uid == ::geteuid()))
        files.insert(files.begin(), "agent.json");
    for (const char* database : {"queue.sqlite", "index.sqlite"})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(std::string(database) + suffix);
    // Every rotated part of the query log, whatever its number.
    const auto isPart = [](const std::string& name) {
        constexpr std::string_view head = "query-log.", tail = ".jsonl";
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
        const std::string_view number(name.data() + head.size(), name.size() - head.size() - tail.size());
        return number.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (const auto names = ConfinedFolder::names(opened.get())) {
        std::vector<std::string> parts;
        for (const std::string& name : *names)
            if (isPart(name)) parts.push_back(name);
        std::sort(parts.begin(), parts.end());
        files.insert(files.end(), parts.begin(), parts.end());
    }
    if (const auto refused = StateFolderEntries::firstNotPrivate(
            opened.get(), {"index-pending", "staging", "secrets", "signals", "Drop"}, files))
        refuseEntry(terminal, opened.get(), *refused);
    // The folder the chat exports are dropped in: what others could put there
    // would be collected as this user's.
    const FileDescriptor drop = ConfinedFolder::openChild(opened.get(), "Drop");
    if (drop.isOpen() && StateFolderEntries::checkFolder(drop.get(), "WhatsApp") == StateFolderEntries::Check::notPrivate)
        refuseEntry(terminal, opened.get(), "Drop/WhatsApp");
    if (const auto refused = firstSecretNotPrivate(opened.get())) refuseEntry(terminal, opened.get(), *refused);
}

std::set<std::string> allKindNames() {
    const auto names = kindNames(CollectorSourceKinds::allCases);
    return {names.begin(), names.end()};
}

// The progress line's text as it is, in one write.
void writeStandardError(std::string_view text) {
    ssize_t r;
    do {
        r = ::write(STDERR_FILENO, text.data(), text.size());
    } while (r < 0 && errno == EINTR);
}

// Why the running background collector does not collect now, in words, for
// a one-shot run refused beside it; none when it collects or the queue does
// not read.
std::optional<std::string> agentHeldBy(const std::string& queuePath, const std::string& process) {
    PauseFlags flags;
    try {
        std::error_code absent;
        if (!std::filesystem::exists(queuePath, absent)) return std::nullopt;
        const auto store = std::make_shared<CollectorStore>(queuePath);
        flags = PauseController(store).flags();
        store->close();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (flags.revoked || flags.isCollecting()) return std::nullopt;
    const std::string agent = "the background collector " + process;
    if (flags.custodianPaused)
        return "collection is paused on this computer, so " + agent + " waits. Resume it with: orvo-collect resume";
    if (flags.portalPaused) return "collection is paused from your portal, so " + agent + " waits. Resume it there";
    return "the firm has paused collection on this computer; " + agent +
           " goes on when the firm lifts the pause. See: orvo-collect status";
}

constexpr const char* queueMovingMessage = "the queue is being moved to its new version";
constexpr const char* queueBusyMessage =
    "the local queue is busy in another process; the background collector waits for it";

// The agent's pauses between looks at a keyring that is locked or does not answer.
constexpr std::int64_t firstKeyringPause = 2;
constexpr std::int64_t lastKeyringPause = 30;
// The agent's pause between looks at the queue while a scope waits for the
// custodian: an acceptance whose word was lost is still taken within seconds.
constexpr std::int64_t acceptanceLookSeconds = 5;

std::string lockedReason() {
    return UnreadableIdentity::reason(
        std::make_exception_ptr(SecretStoreError(SecretStoreError::interactionNotAllowed)));
}

// Why a keyring that is locked or did not answer (and may answer later)
// failed, in the custodian's words; none for any other failure. Kept in the
// keyring, any failed call is one it did not answer.
std::optional<std::string> keyringSilence(const std::exception_ptr& error, std::optional<SecretPlace> place) {
    try {
        std::rethrow_exception(error);
    } catch (const SecretStoreError& e) {
        if (e.status() == SecretStoreError::interactionNotAllowed) return lockedReason();
        if (e.status() == SecretStoreError::notAvailable || place == SecretPlace::keyring)
            return UnreadableIdentity::reason(
                std::make_exception_ptr(SecretStoreError(SecretStoreError::notAvailable)));
    } catch (...) {
    }
    return std::nullopt;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The heartbeat of an agent that waits at its start for the custodian's
// acceptance: the firm hears that this computer is alive and which scope
// waits, as it would from the agent's loop. Its answer is applied as there
// (commands acknowledged, pauses recorded, actions queued in the store, a
// revocation flagged) and `wake` is told of actions and of a revocation.
// Beats on its own thread from its making until its end.
class WaitingHeartbeat {
public:
    WaitingHeartbeat(CollectorRun& run, std::shared_ptr<Wake> wake)
        : loop_(std::make_shared<HeartbeatLoop>(
              HeartbeatExchange(run.env.store, run.env.client, run.env.log,
                                CurrentIdentity::following(run.env.identity)),
              [&run] { return context(run); }, [wake](const std::vector<AgentAction>&) { wake->alert(); },
              [wake] { wake->alert(); })),
          thread_([loop = loop_](std::stop_token stop) { loop->run(stop); }) {}
    WaitingHeartbeat(const WaitingHeartbeat&) = delete;
    WaitingHeartbeat& operator=(const WaitingHeartbeat&) = delete;

    // Pokes ask it for a beat now; safe after the beats ended.
    const std::shared_ptr<HeartbeatLoop>& loop() const noexcept { return loop_; }

private:
    static HeartbeatContext context(const CollectorRun& run) {
        HeartbeatContext context;
        context.deviceID = run.env.deviceID();
        context.tool = toolString;
        // No scope is in use while one waits: nothing is collected, and no
        // source or folder is asked for.
        context.activity = CollectorSources::status("idle", {}, {});
        if (run.env.conditions) {
            const DeviceConditions conditions = run.env.conditions->current();
            context.power = conditions.powerJSON();
            context.network = conditions.networkJSON();
        }
        // The scope that waits, whichever program met it, as the queue says.
        try {
            if (const auto waiting = run.env.store->scopeAwaiting()) context.pendingScopeVersion = waiting->version;
        } catch (...) {
            logCaught(run.env.log, "scope.awaiting_unread");
        }
        if (run.indexFreshAsOf) context.indexFreshAsOf = run.indexFreshAsOf();
        return context;
    }

    std::shared_ptr<HeartbeatLoop> loop_;
    // Last: ends, and waits for a beat in flight, before the loop goes.
    std::jthread thread_;
};

}  // namespace

CollectorProgram::CollectorProgram(std::vector<std::string> args, Terminal terminal, CollectorEnvironment environment,
                                   CollectorLog log)
    : args_(std::move(args)), terminal_(terminal), environment_(std::move(environment)) {
    run_.terminal = &terminal_;
    run_.env.log = std::move(log);
    usePlatform(run_, environment_.platform);
    run_.env.output = terminalOutput(&terminal_);
    terminal_.onFailure([this](std::string_view message) { lastFailure_ = std::string(message); });
    // A second signal ends the process at once: the agent still says why it ended.
    if (environment_.stop)
        environment_.stop->onForcedEnd([word = lastWord_] {
            const std::lock_guard held(word->lock);
            if (!word->folder) return;
            try {
                AgentStateRecord{AgentStateRecord::State::ended, ::getpid(), "it was told to stop"}.save(*word->folder);
            } catch (...) {
            }
            // Nothing is recorded after this word: the process ends now.
            word->folder.reset();
        });
}

CollectorProgram::~CollectorProgram() {
    const std::lock_guard held(lastWord_->lock);
    lastWord_->folder.reset();
}

void CollectorProgram::run() {
    knownSourceNames_ = allKindNames();
    run_.options = parseOptions(args_, knownSourceNames_, terminal_);
    const Options& options = run_.options;
    if (options.enroll && options.enroll->reveal() != "-") {
        // The link's token is a secret from here on: no plain copy of the
        // command line keeps it.
        for (std::string& arg : args_)
            if (arg == options.enroll->reveal()) OPENSSL_cleanse(arg.data(), arg.size());
        if (environment_.forgetArgument) environment_.forgetArgument(options.enroll->reveal());
    }
    if (environment_.verboseRecords) *environment_.verboseRecords = options.verbose;
    if (options.verbose) run_.env.output.itemDetail = run_.env.output.printLine;
    // With --verbose the records of single items take the progress line's place.
    if (!options.verbose) run_.env.progress = environment_.progress;
    if (environment_.stop) {
        // A stop ends the client's requests and waits; what is in hand is
        // settled in the store before the program ends.
        run_.stop = environment_.stop;
        run_.stop->setAgent(options.daemon);
        run_.stop->setLog(run_.env.log);
        run_.stop->onStop([cancellation = run_.env.cancellation] { cancellation.cancel(); });
    }
    takeUserHome();
    resolveRoot();
    run_.env.accountID = environment_.accountID.value_or(std::to_string(::getuid()));
    if (!options.command) checkRootAgainstHardExclusions();
    resolveStateFolder();
    checkStateFolder();
    stateFolderChecked_ = true;
    resolveSources();
    // The secret store is chosen here and made when first used (secretStore()).

    if (options.golden) runGolden(*this);
    if (options.command) runLocalCommand(*this, *options.command);

    setUpSourceInputs();
    run_.env.stagingFolder = run_.env.stateFolder + "/staging";
    run_.env.uploadsInFlight = options.uploads;

    if (options.dryRun) runDryRun(*this);

    checkServerURL();
    // The agent holds the lock; an acceptance at the terminal goes to it.
    acceptBesideTheAgent(*this);
    loadOrEnrollIdentity();
    checkEnrollmentRecord();
    // Only now is the whole command line, the link included, accepted: a run
    // refused for a usage error leaves no index or query log behind.
    openIndexAndQueryLog();

    ScopeDecision decision;
    if (options.agent) {
        // Only the agent is never asked: it waits for an acceptance in either
        // program, and waits out a scope it cannot fetch yet.
        ScopeLook look;
        lookAtScope(look);
        decision = look.decision && look.decision->accepted ? *look.decision : waitForAcceptance(std::move(look));
    } else {
        decision = passScopeGate(run_, true);
    }
    // Whichever program enrolled and accepted, the other carries on.
    keepAgentSettings(*this);
    setUpRun(run_, decision.block);
    if (options.daemon) {
        agentStarted_ = true;
        carryOn(run_.env.log, "agent.start_unrecorded", [&] { run_.env.store->clearAgentStartFailure(); });
        recordAgentState(AgentStateRecord::State::running);
        runAgent(run_);
    }
    runOneShot(run_);
}

void CollectorProgram::checkStateFolder() const { orvo::collect::checkStateFolder(terminal_, run_.env.stateFolder); }

void CollectorProgram::takeUserHome() {
    const std::string home = environment_.userHome.value_or(systemUserHome());
    userHome_ = standardized(home).value_or(home);
}

void CollectorProgram::resolveRoot() {
    const Options& options = run_.options;
    if (!options.root) {
        if (!options.command && !options.agent) terminal_.fail(rootMessage, 2);
        run_.root = userHome_;
    } else {
        const auto root = standardized(*options.root);
        if (!root) terminal_.fail(rootMessage, 2);
        run_.root = *root;
    }
    if (options.fixture) {
        run_.env.accountHome = run_.root;
    } else {
        if (!isInsideHome(run_.root, userHome_))
            terminal_.fail("refusing a root outside your home folder; pass --fixture only for a synthetic fixture home", 2);
        run_.env.accountHome = userHome_;
    }
}

void CollectorProgram::checkRootAgainstHardExclusions() {
    const ExclusionMatcher matcher(run_.env.accountHome, run_.env.accountID, HardExclusions::rules());
    if (matcher.isExcluded(run_.root)) terminal_.fail("refusing a root under a hard exclusion (Section 7)", 2);
}

void CollectorProgram::resolveStateFolder() {
    if (const std::optional<std::string>& given = run_.options.stateDir) {
        // A relative folder is the working folder's, made absolute here once:
        // never another folder, whatever the process does later.
        std::string path = *given;
        if (!path.empty() && !path.starts_with("/")) {
            std::error_code ec;
            const std::filesystem::path working = std::filesystem::current_path(ec);
            if (ec)
                terminal_.fail("the state folder " + path +
                                   " is relative and the working folder cannot be read; give the state folder as an "
                                   "absolute path with --state-dir",
                               2);
            path = (working / path).string();
        }
        const std::optional<std::string> folder = standardized(path);
        if (!folder)
            terminal_.fail("the state folder \"" + *given + "\" is not a folder path; choose another state folder with "
                           "--state-dir",
                           2);
        run_.env.stateFolder = *folder;
    } else if (run_.options.fixture) {
        // A fixture home keeps its state where a real home would, below it.
        run_.env.stateFolder = AgentPaths(run_.env.accountHome).base();
    } else {
        run_.env.stateFolder = AgentPaths(run_.env.accountHome, environment_.dataHome).base();
    }
}

void CollectorProgram::resolveSources() {
    run_.sourcesInEffect = run_.options.sources;
    if (!run_.options.agent) return;
    agentConfig_ = AgentConfig::load(run_.env.stateFolder);
    if (!agentConfig_) {
        agentConfigProblem_ = AgentConfig::problem(run_.env.stateFolder);
        return;
    }
    // Unknown names in the configuration are dropped without a word.
    run_.sourcesInEffect.clear();
    for (const std::string& name : agentConfig_->sources) {
        if (knownSourceNames_.contains(name)) run_.sourcesInEffect.insert(name);
    }
}

void CollectorProgram::openIndexAndQueryLog() {
    // Either may be missing: the run goes on without live search then.
    try {
        auto index = std::make_shared<OnDeviceIndex>(run_.env.stateFolder + "/index.sqlite", run_.env.accountHome,
                                                     run_.env.log);
        run_.index = index;
        // Documents are read in the extraction worker, never in this process;
        // text in images only on the custodian's own machine, never for a fixture.
        ExtractionWorker::Options workerOptions;
        workerOptions.program = ExtractionWorker::programBesideThisOne();
        workerOptions.ocr = !run_.options.fixture;
        auto worker = std::make_shared<ExtractionWorker>(workerOptions);
        // A worker that cannot run is said once per drain, with why; the items
        // of that drain are then indexed by name only, and the next drain
        // tries the worker again.
        auto feeder = std::make_shared<IndexFeeder>(
            worker, [log = run_.env.log, worker](const std::string& entryID, const std::string& limit) {
                if (limit == "unavailable") {
                    if (!worker->unavailableToSay()) return;
                    using Why = ExtractionWorker::Unavailable;
                    const Why why = worker->unavailable();
                    const auto reason = why == Why::missing        ? CollectorLogValue::code("missing")
                                        : why == Why::notPermitted ? CollectorLogValue::code("not_permitted")
                                        : why == Why::cannotRun    ? CollectorLogValue::code("cannot_run")
                                        : why == Why::exited       ? CollectorLogValue::code("exited")
                                        : why == Why::noAnswer     ? CollectorLogValue::code("no_answer")
                                                                   : CollectorLogValue::code("cannot_start");
                    log.emit("index.worker_unavailable", {{"reason", reason}});
                    return;
                }
                const auto code = limit == "cpu"      ? CollectorLogValue::code("cpu")
                                  : limit == "memory" ? CollectorLogValue::code("memory")
                                  : limit == "output" ? CollectorLogValue::code("output")
                                  : limit == "time"   ? CollectorLogValue::code("time")
                                                      : CollectorLogValue::code("crash");
                log.emit("index.name_only", {{"entry", CollectorLogValue::id(entryID)}, {"limit", code}});
            });
        // A file that changed or went between the walk and its indexing is left out, said once.
        auto queue = std::make_shared<IndexQueue>(
            index, feeder, run_.env.stateFolder + "/index-pending", [log = run_.env.log](const std::string& entryID) {
                log.emit("index.file_changed", {{"entry", CollectorLogValue::id(entryID)}});
            });
        run_.env.indexBatch = [queue](const std::vector<ManifestEntry>& entries,
                                  const std::map<std::string, std::string>& contentRefs) {
            queue->add(entries, contentRefs);
        };
        // Documents are indexed beside the passes, never in their way; a stop
        // ends the worker at once.
        auto drainer = std::make_shared<IndexDrainer>(queue, worker);
        run_.indexDrainer = drainer;
        run_.env.indexDrain = [drainer] { drainer->request(); };
        if (run_.stop)
            run_.stop->onStop([weak = std::weak_ptr<IndexDrainer>(drainer)] {
                if (const auto held = weak.lock()) held->stop();
            });
        run_.indexFreshAsOf = [index]() -> std::optional<std::string> {
            try {
                return index->freshAsOf();
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    } catch (const std::exception&) {
        run_.index = nullptr;
        run_.env.indexBatch = nullptr;
        run_.env.indexDrain = nullptr;
        run_.indexDrainer = nullptr;
        run_.indexFreshAsOf = nullptr;
    }
    try {
        run_.env.queryLog = std::make_shared<FileLiveQueryLog>(run_.env.stateFolder + "/query-log.jsonl");
        run_.queryLogOpen = true;
    } catch (const std::exception&) {
        run_.queryLogOpen = false;
    }
}

void CollectorProgram::setUpSourceInputs() {
    const Options& options = run_.options;
    run_.env.sourceInputs = options.fixture
                            ? CollectorSourceInputs::fixture(options.whatsappExports)
                            : CollectorSourceInputs::live(run_.env.stateFolder + "/Drop/WhatsApp", options.whatsappExports);
    if (!options.fixture && run_.platform.addPersonalDataStores)
        run_.platform.addPersonalDataStores(run_.env.sourceInputs);
}

void CollectorProgram::checkServerURL() {
    std::optional<std::string> server = run_.options.server;
    if (!server && run_.options.agent && agentConfig_) server = agentConfig_->server;
    // Settings that are there but broken are written anew from the server
    // this computer enrolled with, as the queue records it.
    bool serverRecorded = false;
    if (!server && run_.options.agent && agentConfigProblem_) {
        std::error_code absent;
        if (std::filesystem::exists(queuePath(), absent)) {
            try {
                server = openStore()->enrolledServer();
            } catch (const std::exception&) {
                logCaught(run_.env.log, "agent.settings_server_unread");
            }
        }
        serverRecorded = server.has_value();
        const bool folderInTheWay = AgentConfig::isFolderWithContent(run_.env.stateFolder);
        if (server && !folderInTheWay)
            carryOn(run_.env.log, "agent.settings_unsaved", [&] {
                AgentConfig settings;
                settings.server = *server;
                settings.sources.assign(run_.sourcesInEffect.begin(), run_.sourcesInEffect.end());
                settings.saveOver(run_.env.stateFolder);
                run_.env.log.emit("agent.settings_rewritten");
            });
        else if (server)
            terminal_.writeError(AgentConfig::problemWords(run_.env.stateFolder, *agentConfigProblem_, true));
    }
    const std::optional<URL> url = server ? URL::parse(*server) : std::nullopt;
    if (!url || !isAllowedServerURL(*url)) {
        if (run_.options.agent && !run_.options.server) {
            startFailure_ = agentConfigProblem_
                                ? AgentConfig::problemWords(run_.env.stateFolder, *agentConfigProblem_, serverRecorded)
                            : agentConfig_ ? "its settings on this computer do not name the firm's server as an https "
                                             "address; accept the firm's scope again in ORVO Collector"
                                           : "there are no settings for it on this computer yet; accept the firm's "
                                             "scope in ORVO Collector, or run orvo-collect once at the terminal with "
                                             "--root ~ --server <the firm's address>";
            // Settings the agent cannot use are said as such, not as a command line's fault.
            if (agentConfigProblem_) terminal_.fail(*startFailure_, 2);
        }
        terminal_.fail("--server must be the https base URL of /collector/v1", 2);
    }
    // A synthetic fixture home is never enrolled with, or sent to, a real firm.
    if (run_.options.fixture && !isLoopbackHost(url->host()))
        terminal_.fail("--fixture sends only to a server on this machine (localhost, 127.0.0.1 or ::1)", 2);
    serverURL_ = *server;
    // A completion in flight when the run is told to stop may still be
    // answered, and is then recorded before the program ends.
    settling_ = std::make_unique<SettlingWindow>(run_.env.cancellation, run_.env.log);
    run_.httpSession = run_.platform.makeHTTPSession();
    // The agent retries without limit; a one-shot run waits a bounded time.
    std::optional<std::chrono::seconds> wait;
    if (!run_.options.daemon) wait = std::chrono::seconds(std::min<std::int64_t>(run_.options.wait, maxWaitSeconds));
    const Terminal* terminal = &terminal_;
    serverContact_ = std::make_shared<ServerContact>(
        ServerContact::serverName(serverURL_), wait, [terminal](std::string_view line) { terminal->writeError(line); },
        run_.env.cancellation, [] { return ServerContact::Clock::now(); }, run_.env.log);
    run_.env.gaveUpWaiting = [contact = serverContact_] { return contact->gaveUp(); };
    // With --verbose the records take the progress line's place, the countdown's too.
    if (!run_.options.verbose && environment_.serverWait) serverContact_->showWaiting(environment_.serverWait);
    if (!run_.options.verbose && environment_.serverRetrying)
        serverContact_->showRetrying(environment_.serverRetrying);
}

void CollectorProgram::takeCollectorLock() {
    if (lock_) return;
    const bool agent = run_.options.daemon;
    bool said = false;
    for (;;) {
        std::variant<CollectorLock, CollectorLock::HeldBy> taken = CollectorLock::HeldBy{};
        try {
            taken = CollectorLock::acquire(run_.env.stateFolder);
        } catch (const std::exception&) {
            // A state folder that could not be made is no lock file's fault.
            std::error_code absent;
            if (!std::filesystem::exists(run_.env.stateFolder, absent))
                if (const auto above = aboveNotWritable(run_.env.stateFolder))
                    terminal_.fail("the state folder " + run_.env.stateFolder + " cannot be made: " + *above +
                                       " is not writable by this account; make it writable or choose another state "
                                       "folder with --state-dir",
                                   2);
            terminal_.fail(std::string(CollectorLock::fileName) +
                               " in the state folder is not private (owner or mode); fix or remove it",
                           1);
        }
        if (auto* lock = std::get_if<CollectorLock>(&taken)) {
            lock_.emplace(std::move(*lock));
            return;
        }
        // The file still names this very process after an upgrade ran the
        // new program in it: whoever holds the lock now has not named itself.
        pid_t pid = std::get<CollectorLock::HeldBy>(taken).pid;
        if (pid == ::getpid()) pid = 0;
        const std::string process = pid > 0 ? "(process " + std::to_string(pid) + ")" : "(a process that did not name itself)";
        const auto arguments =
            pid > 0 ? CollectorLock::holderArguments(run_.env.stateFolder) : std::optional<std::vector<std::string>>();
        if (!agent) {
            if (arguments && !CollectorLock::isAgent(*arguments))
                terminal_.fail("another collection run is in progress on this computer " + process +
                                   "; try again when it ends",
                               1);
            if (const auto held = agentHeldBy(queuePath(), process)) terminal_.fail(*held, 1);
            terminal_.fail("the background collector is collecting on this computer now " + process +
                               "; it sends what this run would. See: orvo-collect status",
                           1);
        }
        // A one-shot run ends by itself: the agent takes over after it rather
        // than leaving this computer without one.
        // An unnamed holder is waited out as a one-shot run is: a collector
        // names itself as soon as it holds the lock.
        if (pid > 0 && (!arguments || CollectorLock::isAgent(*arguments)))
            terminal_.fail("the background collector is already running on this computer " + process, 0);
        if (!said) run_.env.log.emit("collector.waiting", {{"process", CollectorLogValue::count(pid)}});
        said = true;
        try {
            cancellableSleep(run_.env.cancellation)(1'000'000'000);
        } catch (const std::exception&) {
        }
        if (run_.env.cancellation.isCancelled()) throw CollectorExit(0);
    }
}

std::shared_ptr<CollectorClient> CollectorProgram::makeClient(std::optional<SecretText> credential,
                                                              std::optional<std::int64_t> maxAttempts) {
    SleepOperation sleep = environment_.clientSleep ? environment_.clientSleep : cancellableSleep(run_.env.cancellation);
    // Only a client that would retry without end is bounded by --wait.
    if (!maxAttempts && serverContact_) sleep = serverContact_->bounded(std::move(sleep));
    auto client = std::make_shared<CollectorClient>(serverURL_, std::move(credential), run_.httpSession, maxAttempts,
                                                    std::move(sleep), run_.env.cancellation);
    if (settling_) client->settleWith(settling_->settling(), settling_->unanswered());
    if (serverContact_)
        client->observeAttempts([contact = serverContact_](const CollectorClient::Attempt& a) { contact->observe(a); });
    return client;
}

void CollectorProgram::loadOrEnrollIdentity() {
    // A revocation wipe that could not remove everything (a keyring that did
    // not answer) is finished by the next start that can.
    if (const auto revocation = RevocationRecord::load(run_.env.stateFolder); revocation && !revocation->left.empty()) {
        std::optional<std::string> enrolled;
        std::error_code ec;
        try {
            if (std::filesystem::exists(queuePath(), ec)) {
                CollectorStore queue(queuePath());  // closed before the wipe may remove it
                enrolled = queue.enrolledDevice();
            }
            const RevokeWipe::Report report =
                RevokeWipe::finish(run_.env.stateFolder, secretStore(), enrolled, run_.env.log);
            if (!report.completed.empty() || !report.failed.empty())
                run_.env.log.emit("revoke.wipe_finished",
                                  {{"steps", CollectorLogValue::count(static_cast<std::int64_t>(report.completed.size()))},
                                   {"failed", CollectorLogValue::count(static_cast<std::int64_t>(report.failed.size()))}});
        } catch (const CollectorExit&) {
            throw;
        } catch (const std::exception&) {
            logCaught(run_.env.log, "revoke.wipe_not_finished");
        }
    }
    run_.identityStore = std::make_shared<DeviceIdentityStore>(identityStore());
    std::optional<DeviceIdentity> identity = loadIdentity();
    // The firm revoked this device and another copy of this folder wiped the
    // items they share: this copy is wiped too, and says the revocation.
    if (revokedElsewhere_) {
        takeCollectorLock();
        openStore();
        run_.env.log.emit("revoke.learned_from_copy");
        wipeAfterRevoke(run_, revokedElsewhere_);
    }
    // Stored but unreadable is no reason to enroll again: that would retire
    // what waits in the queue. The run ends until the credential reads again.
    // Only a credential gone from every store (a keyring reset) may be
    // enrolled over, and only with a link the custodian gives for it.
    // Another copy of this folder took its items: it collects as this device.
    if (takenByCopy_ && !run_.options.enroll) {
        run_.env.log.emit("chain.elsewhere");
        terminal_.fail(copyElsewhereWords(run_.env.stateFolder), 1);
    }
    if (unreadableIdentity_ && !(credentialLost_ && run_.options.enroll)) {
        // The agent outlives a keyring that is locked or does not answer
        // (an autostart before the desktop unlocks it, a bus gone); a
        // one-shot run ends, as its exit code says.
        if (!run_.options.daemon || !keyringSilent_) terminal_.fail(*unreadableIdentity_, 1);
        identity = waitForKeyring();
    }
    if (identity) {
        takeCollectorLock();
        openStore();
        EnrollmentState state = EnrollmentState::notEnrolled;
        try {
            state = EnrollmentCommit::state(identity, run_.env.store.get());
        } catch (const std::exception& error) {
            terminal_.fail(queueUnreadable(error), 1);
        }
        if (state == EnrollmentState::enrolled) {
            // Another copy of this folder took the chain: this one never sends again.
            std::optional<std::string> elsewhere;
            try {
                elsewhere = run_.env.store->chainTakenElsewhere();
            } catch (const std::exception& error) {
                terminal_.fail(queueUnreadable(error), 1);
            }
            if (elsewhere) {
                run_.env.log.emit("chain.elsewhere");
                // Given back at the refusal; again where that was cut short.
                carryOn(run_.env.log, "copy.items_not_given_back", [&] { secretStore().giveBackTakenItems(); });
                terminal_.fail(copyElsewhereWords(run_.env.stateFolder), 1);
            }
            EnrollmentCommit::recordPlace(*run_.env.store, secretStore(), identity->credential.deviceId, run_.env.log);
            // A pause or resume made while the keyring was out of reach is
            // signed now, for the next heartbeat to tell the firm; one that
            // cannot be is tried again at the next start.
            carryOn(run_.env.log, "pause.state_change_unsigned", [&] {
                PauseController(run_.env.store)
                    .signUnreportedChange(identity->credential.deviceId, *identity->signer,
                                          std::chrono::system_clock::now());
            });
            // A saved identity wins: --enroll is not looked at.
            run_.env.client = makeClient(identity->credential.credential, std::nullopt);
            run_.env.log.emit("identity.loaded", {{"device", CollectorLogValue::id(identity->credential.deviceId)}});
            run_.env.identity = std::make_shared<CurrentIdentity>(identity->signer, identity->credential);
            return;
        }
        // An identity whose record never reached the queue (or was lost) cannot
        // collect; a new link enrolls this computer again over it.
        if (!run_.options.enroll) terminal_.fail(incompleteRecordMessage, 1);
        run_.env.log.emit("identity.incomplete", {{"device", CollectorLogValue::id(identity->credential.deviceId)}});
    }
    enrollDevice(*this);
}

void CollectorProgram::checkEnrollmentRecord() {
    std::optional<CollectorLimits> limits;
    std::optional<Holding> holding;
    try {
        limits = run_.env.store->enrolledLimits();
        holding = run_.env.store->enrolledHolding();
    } catch (const std::exception& error) {
        terminal_.fail(queueUnreadable(error), 1);
    }
    if (!limits || !holding) terminal_.fail(incompleteRecordMessage, 1);
    run_.env.limits = *limits;
    run_.env.holding = *holding;
}

SecretStore& CollectorProgram::secretStore() {
    if (!run_.secretStore) {
        if (environment_.secretStore) {
            run_.secretStore = environment_.secretStore;
        } else if (run_.options.fixture) {
            run_.secretStore = std::make_shared<MemorySecretStore>();
        } else {
            run_.secretStore = run_.platform.makeSecretStore(bundlePath(), run_.env.stateFolder, run_.env.log);
        }
    }
    return *run_.secretStore;
}

DeviceIdentityStore CollectorProgram::identityStore() {
    secretStore();
    return DeviceIdentityStore{run_.secretStore, true, run_.platform.secureEnclave};
}

std::optional<DeviceIdentity> CollectorProgram::waitForKeyring() {
    // One agent waits per state folder; a second started beside it is told
    // the first runs.
    takeCollectorLock();
    // Each wake of the wait looks at the program as the agent's loop does.
    ProgramWatch program(run_.platform.watchProgram ? run_.platform.watchProgram() : std::function<ProgramLook()>(),
                         run_.env.log);
    std::optional<std::string> said;
    std::int64_t pause = firstKeyringPause;
    for (;;) {
        if (said != keyringSilent_) {
            said = keyringSilent_;
            const bool locked = *keyringSilent_ == lockedReason();
            const std::string words = "this computer's credential could not be read (" + *keyringSilent_ +
                                      "); the background collector waits and goes on once the keyring " +
                                      (locked ? "is unlocked" : "answers");
            // Recorded before it is said: whoever hears it finds status telling it too.
            recordAgentState(AgentStateRecord::State::waiting, words);
            terminal_.writeError(words);
            run_.env.log.emit("identity.keyring_waiting",
                              {{"reason", locked ? CollectorLogValue::code("locked") : CollectorLogValue::code("no_answer")}});
        }
        try {
            cancellableSleep(run_.env.cancellation)(pause * 1'000'000'000);
        } catch (const std::exception&) {
        }
        if (run_.env.cancellation.isCancelled()) {
            run_.env.log.emit("agent.stopped");
            throw CollectorExit(0);
        }
        // A new program waits for the keyring in its turn.
        endIfProgramChanged(program, run_.env.log);
        pause = std::min(pause * 2, lastKeyringPause);
        // Reached anew each time: a bus that went away may be back at its address.
        if (!environment_.secretStore) run_.secretStore.reset();
        std::optional<DeviceIdentity> identity = loadIdentity();
        if (!unreadableIdentity_) {
            run_.env.log.emit("identity.keyring_answered");
            return identity;
        }
        // Another failure (a damaged item, a credential gone) ends the agent as at its start.
        if (!keyringSilent_) terminal_.fail(*unreadableIdentity_, 1);
    }
}

void CollectorProgram::lookAtScope(ScopeLook& look, const std::function<void()>& beforeWipe) {
    using Case = ScopeUnavailableError::Case;
    try {
        look.decision = decideScope(run_);
        look.failures = 0;
        look.failure.clear();
    } catch (const ScopeUnavailableError& error) {
        switch (error.errorCase()) {
            case Case::revoked:
                if (beforeWipe) beforeWipe();
                wipeAfterRevoke(run_);
            case Case::stopped: throw CollectorExit(0);
            case Case::notFetched:
            case Case::notMatchingDigest: break;
        }
        ++look.failures;
        look.failure = error.what();
        const auto reason = error.errorCase() == Case::notFetched ? CollectorLogValue::code("not_fetched")
                                                                  : CollectorLogValue::code("digest_mismatch");
        run_.env.log.emit("scope.fetch_failed", {{"reason", reason}, {"attempt", CollectorLogValue::count(look.failures)}});
    }
}

ScopeDecision CollectorProgram::waitForAcceptance(ScopeLook look) {
    // The agent has started and waits: an earlier start's failure is not why it stops later.
    carryOn(run_.env.log, "agent.start_unrecorded", [&] { run_.env.store->clearAgentStartFailure(); });
    if (!run_.env.conditions && run_.platform.makeConditionsProbe)
        run_.env.conditions = run_.platform.makeConditionsProbe();
    // Told by either program's acceptance at once; the queue is looked at on
    // each wake in case the word was lost.
    const auto wake = std::make_shared<Wake>();
    if (run_.stop) run_.stop->onStop([wake] { wake->stop(); });
    // The heartbeat beating now, if any: the application's signal asks it for a beat.
    struct Beating {
        std::mutex lock;
        std::shared_ptr<HeartbeatLoop> loop;  // guarded by lock
    };
    const auto beating = std::make_shared<Beating>();
    std::shared_ptr<NotificationCenter> center;
    if (run_.platform.makeNotificationCenter) {
        try {
            center = run_.platform.makeNotificationCenter(run_.env.stateFolder, run_.env.log);
            if (center)
                observe(AgentSignal::stateChanged, *center, [wake, beating] {
                    wake->alert();
                    std::shared_ptr<HeartbeatLoop> loop;
                    {
                        const std::lock_guard held(beating->lock);
                        loop = beating->loop;
                    }
                    if (loop) loop->poke();
                });
        } catch (...) {
            logCaught(run_.env.log, "agent.signals_unavailable");
        }
    }
    ProgramWatch program(run_.platform.watchProgram ? run_.platform.watchProgram() : std::function<ProgramLook()>(),
                         run_.env.log);
    // Beats for the whole wait, a fetch of the scope included; ended before
    // a wipe closes the store it uses, and before the agent's own begins.
    std::optional<WaitingHeartbeat> heartbeat;
    heartbeat.emplace(run_, wake);
    {
        const std::lock_guard held(beating->lock);
        beating->loop = heartbeat->loop();
    }
    const auto endBeats = [&heartbeat] { heartbeat.reset(); };
    std::optional<std::string> said;
    for (;;) {
        std::string words;
        if (look.failures > 0) {
            words = look.failure + "; the background collector tries again";
        } else {
            std::optional<std::string> accepted;
            try {
                accepted = run_.env.store->acceptedScopeDigest();
            } catch (...) {
                logCaught(run_.env.log, "scope.ack_unreadable");
            }
            words = scopeAwaitingNote(look.decision->block.version, accepted.has_value(),
                                      accepted == look.decision->block.digest);
        }
        if (said != words) {
            said = words;
            // Recorded before it is said: whoever hears it finds status telling it too.
            recordAgentState(AgentStateRecord::State::waiting, words);
            terminal_.writeError(words);
        }
        // What the queue says at the wait's start; an acceptance in either
        // program, or another scope met, changes it.
        std::optional<std::optional<ScopeAwaiting>> before;
        try {
            before = run_.env.store->scopeAwaiting();
        } catch (...) {
            logCaught(run_.env.log, "scope.awaiting_unread");
        }
        // The firm's commands that ask for the scope again, taken once it has been.
        std::vector<std::string> scopeActions;
        bool revoked = false;
        for (bool waits = true; waits;) {
            // A scope that could not be fetched is fetched again after the back-off, or at a wake.
            wake->sleep(look.failures > 0 ? scopeRetrySeconds(look.failures) : acceptanceLookSeconds);
            // Before the stop: a revocation also cancels the requests, as a stop does.
            revoked = revokedWhileWaiting();
            if (revoked) break;
            if (wake->stopped() || run_.env.cancellation.isCancelled()) {
                run_.env.log.emit("agent.stopped");
                throw CollectorExit(0);
            }
            endIfProgramChanged(program, run_.env.log);
            takeActionsWhileWaiting(scopeActions);
            if (look.failures > 0 || !scopeActions.empty()) break;
            // An unreadable queue is looked at again at the next wake.
            try {
                // Accepted once the queue holds its digest and no longer
                // records it waiting: the firm may ask again for the scope
                // accepted before.
                const std::string& digest = look.decision->block.digest;
                const std::optional<ScopeAwaiting> awaiting = run_.env.store->scopeAwaiting();
                const bool accepted = run_.env.store->acceptedScopeDigest() == digest &&
                                      !(awaiting && awaiting->digest == digest);
                waits = !accepted && (!before || awaiting == *before);
            } catch (...) {
            }
        }
        if (revoked) {
            // Its last beat (a revocation's "wiping" acknowledgement) sent
            // first: nothing uses the store the wipe closes.
            endBeats();
            wipeAfterRevoke(run_);
        }
        // The firm's answer says which scope is accepted now, or which waits.
        lookAtScope(look, endBeats);
        if (look.failures > 0) continue;
        for (const std::string& commandID : scopeActions) {
            try {
                run_.env.store->removeAction(commandID);
            } catch (...) {
                // Asked again by the agent's loop.
                logCaught(run_.env.log, "action.remove_failed");
            }
        }
        if (look.decision->accepted) return *look.decision;
    }
}

bool CollectorProgram::revokedWhileWaiting() {
    if (run_.env.client && run_.env.client->revoked()) return true;
    try {
        return PauseController(run_.env.store).flags().revoked;
    } catch (...) {
        // Unreadable flags: looked at again at the next wake.
        logCaught(run_.env.log, "pause.flags_unreadable");
        return false;
    }
}

void CollectorProgram::takeActionsWhileWaiting(std::vector<std::string>& scopeActions) {
    std::vector<CollectorStore::PendingAction> actions;
    try {
        actions = run_.env.store->pendingActions();
    } catch (...) {
        logCaught(run_.env.log, "action.read_failed");
        return;
    }
    // As the agent's loop takes them while a scope waits; walks wait in the
    // store until a scope is accepted, other commands for the loop.
    for (const CollectorStore::PendingAction& action : actions) {
        if (action.type == "scope") {
            scopeActions.push_back(action.commandID);
        } else if (action.type == "rotate") {
            try {
                rotateCredential(run_);
                run_.env.log.emit("credential.rotated");
            } catch (...) {
                // Cut short by a stop: tried again at the next start.
                if (run_.env.cancellation.isCancelled()) return;
                run_.env.log.emit("credential.rotate_failed");
            }
            try {
                run_.env.store->removeAction(action.commandID);
            } catch (...) {
                logCaught(run_.env.log, "action.remove_failed");
            }
        }
    }
}

void CollectorProgram::recordAgentState(AgentStateRecord::State state, const std::string& words) noexcept {
    if (!run_.options.daemon || !lock_) return;
    const std::lock_guard held(lastWord_->lock);
    try {
        AgentStateRecord{state, ::getpid(), words}.save(run_.env.stateFolder);
        // Until its end is recorded, a forced end records it.
        if (state == AgentStateRecord::State::ended) lastWord_->folder.reset();
        else lastWord_->folder = run_.env.stateFolder;
    } catch (...) {
        logCaught(run_.env.log, "agent.state_unrecorded");
    }
}

void CollectorProgram::ended(int code, bool replaced, bool removed) noexcept {
    if (removed) {
        recordAgentState(AgentStateRecord::State::ended,
                         "its program file was removed (the collector was uninstalled or moved); start it again "
                         "once the collector is installed");
    } else if (replaced) {
        recordAgentState(AgentStateRecord::State::running, "the program was upgraded; the new one is starting");
    } else if (environment_.stop && environment_.stop->requested()) {
        // Told to stop before it took the lock (a stop that came with its
        // start): the lock is taken for the record, if no one holds it.
        if (run_.options.daemon && !lock_ && stateFolderChecked_) {
            try {
                auto taken = CollectorLock::acquire(run_.env.stateFolder);
                if (auto* lock = std::get_if<CollectorLock>(&taken)) lock_.emplace(std::move(*lock));
            } catch (...) {
                logCaught(run_.env.log, "agent.state_unrecorded");
            }
        }
        recordAgentState(AgentStateRecord::State::ended, "it was told to stop");
    } else if (code != 0) {
        // A revocation's wipe ends with 0 and leaves nothing in the folder, this record neither.
        recordAgentState(AgentStateRecord::State::ended, lastFailure_.value_or("it failed at its work"));
        if (run_.options.agent && !agentStarted_) recordStartFailure();
    }
}

void CollectorProgram::recordStartFailure() noexcept {
    // Only in a queue that is there: a computer never enrolled has nothing to carry on.
    std::error_code absent;
    if (!stateFolderChecked_ || (!run_.env.store && !std::filesystem::exists(queuePath(), absent))) return;
    carryOn(run_.env.log, "agent.start_failure_unrecorded", [&] {
        const std::string words = startFailure_.value_or(lastFailure_.value_or("it failed as it started"));
        if (run_.env.store) {
            run_.env.store->recordAgentStartFailure(words);
            return;
        }
        CollectorStore store(queuePath());
        store.recordAgentStartFailure(words);
        store.close();
    });
}

std::optional<DeviceIdentity> CollectorProgram::loadIdentity() {
    unreadableIdentity_.reset();
    keyringSilent_.reset();
    credentialLost_ = false;
    revokedElsewhere_.reset();
    takenByCopy_ = false;
    // A fixture's identity lives for one run only: no queue speaks for it.
    std::error_code ec;
    const bool queued = !run_.options.fixture && std::filesystem::exists(queuePath(), ec);
    // Only the store the enrollment recorded is asked (both where it recorded
    // none): a keyring that is locked or does not answer is said as such,
    // never as a lost credential.
    if (queued) {
        try {
            EnrollmentCommit::keepToRecordedPlace(*openStore(), secretStore());
        } catch (const CollectorExit&) {
            throw;  // a queue that cannot be opened has been said
        } catch (const std::exception&) {
            logCaught(run_.env.log, "identity.place_read_failed");
        }
    }
    std::optional<DeviceIdentity> identity;
    try {
        identity = identityStore().loadIdentity();
    } catch (const std::exception&) {
        unreadableIdentity_ =
            UnreadableIdentity::message(std::current_exception(), &secretStore(), run_.env.stateFolder);
        std::optional<SecretPlace> place;
        try {
            place = secretStore().place();
        } catch (...) {
            logCaught(run_.env.log, "identity.place_unknown");
        }
        keyringSilent_ = keyringSilence(std::current_exception(), place);
        run_.env.log.emit("identity.unreadable");
        return std::nullopt;
    }
    // No credential, but a queue that says this computer finished enrolling:
    // its store answered without it (a keyring reset, a file gone). Still
    // enrolled, not an enrollment to begin again.
    if (!identity && queued) {
        bool lost = false;
        try {
            lost = EnrollmentCommit::credentialLost(identity, openStore().get());
        } catch (const std::exception& error) {
            terminal_.fail(queueUnreadable(error), 1);
        }
        if (lost) {
            credentialLost_ = true;
            // Another copy of this folder may have wiped the shared items for a
            // revocation: its word names this queue's device.
            try {
                const auto word = identityStore().revokedWord();
                if (word && word->deviceID == openStore()->enrolledDevice()) revokedElsewhere_ = word;
            } catch (const std::exception&) {
                logCaught(run_.env.log, "revoke.word_unread");
            }
            // Or another copy took the items over from this one: the queue
            // records it as a chain taken elsewhere, which every program says.
            if (!revokedElsewhere_) {
                try {
                    if (secretStore().read(SecretStore::itemsTakenName)) {
                        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count();
                        openStore()->recordChainTakenElsewhere(RFC3339::format(seconds, 0));
                        takenByCopy_ = true;
                    }
                } catch (const std::exception&) {
                    logCaught(run_.env.log, "copy.taken_word_unread");
                }
            }
            unreadableIdentity_ = UnreadableIdentity::goneMessage(&secretStore(), run_.env.stateFolder);
            run_.env.log.emit("identity.unreadable");
        }
    }
    return identity;
}

const std::shared_ptr<CollectorStore>& CollectorProgram::openStore() {
    if (run_.env.store) return run_.env.store;
    // Whoever opens the queue while another process moves it to its new
    // version waits for the move, and says so.
    const auto moving = [this] {
        terminal_.writeError(queueMovingMessage);
        run_.env.log.emit("queue.moving_waited");
        recordAgentState(AgentStateRecord::State::waiting, queueMovingMessage);
    };
    bool said = false;
    for (;;) {
        try {
            run_.env.store = std::make_shared<CollectorStore>(queuePath(), moving);
            if (const std::int64_t rows = run_.env.store->ledgerRowsUnreadNow(); rows > 0)
                run_.env.log.emit("queue.ledger_rows_unread", {{"rows", CollectorLogValue::count(rows)}});
            return run_.env.store;
        } catch (const SQLiteError& error) {
            // The agent never ends for a queue that another process keeps
            // busy: it waits, and says so once.
            if (!run_.options.daemon || error.code() != SQLITE_BUSY) {
                terminal_.writeError("the local queue could not be opened");
                throw CollectorExit(1);
            }
        } catch (const std::exception&) {
            terminal_.writeError("the local queue could not be opened");
            throw CollectorExit(1);
        }
        if (!said) {
            terminal_.writeError(queueBusyMessage);
            run_.env.log.emit("queue.busy_waited");
            recordAgentState(AgentStateRecord::State::waiting, queueBusyMessage);
        }
        said = true;
        try {
            cancellableSleep(run_.env.cancellation)(1'000'000'000);
        } catch (const std::exception&) {
        }
        if (run_.env.cancellation.isCancelled()) throw CollectorExit(0);
    }
}

int runCollector(std::vector<std::string> args, std::istream& in, std::ostream& out, std::ostream& err,
                 const CollectorEnvironment& environment) {
    const Terminal terminal(in, out, err);
    CollectorLog log;  // standard error, one write per event
    CollectorEnvironment env = environment;
    std::shared_ptr<ProgressLine> progress;  // on a terminal only
    if (&err == &std::cerr) {
        // Priorities for the journal; on a terminal, failures only unless --verbose.
        env.verboseRecords = std::make_shared<std::atomic<bool>>(false);
        const EventRecordTarget target = standardErrorTarget();
        if (target.terminal && !target.journal) {
            progress = std::make_shared<ProgressLine>(writeStandardError, monotonicSeconds);
            env.progress = ProgressLine::passProgress(progress);
            env.serverWait = [progress](std::optional<std::int64_t> minutesLeft) {
                progress->waitingForServer(minutesLeft);
            };
            env.serverRetrying = [progress](std::optional<std::string> cause) { progress->retrying(std::move(cause)); };
        }
        log = CollectorLog(eventRecordSink(target, env.verboseRecords, &CollectorLog::standardError));
    } else {
        auto lock = std::make_shared<std::mutex>();
        log = CollectorLog([lock, &err](std::string_view line) {
            const std::lock_guard guard(*lock);
            std::string text(line);
            text += '\n';
            err.write(text.data(), static_cast<std::streamsize>(text.size()));
            err.flush();
        });
    }
    std::optional<CollectorProgram> program;
    int code = 1;
    try {
        program.emplace(std::move(args), terminal, env, log);
        program->run();
    } catch (const CollectorExit& exit) {
        code = exit.code();
        if (exit.replaced() && environment.programReplaced) *environment.programReplaced = true;
        if (program) program->ended(code, exit.replaced(), exit.removed());
    } catch (const std::exception& e) {
        // Nothing should get here; if it does, say what and fail at the work.
        terminal.writeError(e.what());
        code = 1;
        if (program) program->ended(code, false);
    }
    if (progress) progress->finish();
    // The run ends on a stop, or on giving up waiting for the server (--wait), which is no stop.
    if (const std::int64_t unanswered = program ? program->unansweredAfterStop() : 0; unanswered > 0)
        terminal.writeError("the firm's server had not confirmed " + itemCount(unanswered) + " sent " +
                            (program->gaveUpOnServer() && !(environment.stop && environment.stop->requested())
                                 ? std::string("when this run gave up waiting for it (--wait)")
                                 : "before the stop within " + std::to_string(SettlingWindow::bound.count()) + " s") +
                            "; the next run asks again");
    // Stopped by a signal: 130 or 143 for a one-shot run, 0 for the agent,
    // whatever the cut-short work ended with.
    if (environment.stop && environment.stop->requested()) {
        log.emit("run.stopped", {{"signal", CollectorLogValue::count(*environment.stop->signal())}});
        return environment.stop->exitCode();
    }
    if (code == 0 && program && program->gaveUpOnServer()) return 1;
    return code;
}

}  // namespace orvo::collect
