#include "orvo_collect/CollectorProgram.h"

#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxSecureEnclave.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/FixtureModes.h"
#include "orvo_collect/LocalCommands.h"
#include "orvo_collect/ProgramSupport.h"

namespace orvo::collect {

namespace {

constexpr const char* rootMessage = "--root must be an absolute path (see --help)";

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

std::set<std::string> allKindNames() {
    const auto names = kindNames(CollectorSourceKinds::allCases);
    return {names.begin(), names.end()};
}

}  // namespace

CollectorProgram::CollectorProgram(std::vector<std::string> args, Terminal terminal, CollectorEnvironment environment,
                                   CollectorLog log)
    : args_(std::move(args)), terminal_(terminal), environment_(std::move(environment)), log_(std::move(log)) {}

void CollectorProgram::run() {
    knownSourceNames_ = allKindNames();
    options_ = parseOptions(args_, knownSourceNames_, terminal_);
    takeUserHome();
    resolveRoot();
    accountID_ = environment_.accountID.value_or(std::to_string(::getuid()));
    if (!options_.command) checkRootAgainstHardExclusions();
    resolveStateFolder();
    resolveSources();
    // The secret store is chosen here and made when first used (secretStore()).

    if (options_.golden) runGolden(*this);
    if (options_.command) runLocalCommand(*this, *options_.command);
    if (options_.dryRun) runDryRun(*this);
    notAvailable("collecting is");
}

void CollectorProgram::takeUserHome() {
    const std::string home = environment_.userHome.value_or(systemUserHome());
    userHome_ = standardized(home).value_or(home);
}

void CollectorProgram::resolveRoot() {
    if (!options_.root) {
        if (!options_.command && !options_.agent) terminal_.fail(rootMessage, 2);
        root_ = userHome_;
    } else {
        const auto root = standardized(*options_.root);
        if (!root) terminal_.fail(rootMessage, 2);
        root_ = *root;
    }
    if (options_.fixture) {
        accountHome_ = root_;
    } else {
        if (!isInsideHome(root_, userHome_))
            terminal_.fail("refusing a root outside your home folder; pass --fixture only for a synthetic fixture home", 2);
        accountHome_ = userHome_;
    }
}

void CollectorProgram::checkRootAgainstHardExclusions() {
    const ExclusionMatcher matcher(accountHome_, accountID_, HardExclusions::rules());
    if (matcher.isExcluded(root_)) terminal_.fail("refusing a root under a hard exclusion (Section 7)", 2);
}

void CollectorProgram::resolveStateFolder() {
    std::optional<std::string> folder;
    if (options_.stateDir) folder = standardized(*options_.stateDir);
    stateFolder_ = folder.value_or(accountHome_ + stateFolderSuffix);
}

void CollectorProgram::resolveSources() {
    sourcesInEffect_ = options_.sources;
    if (!options_.agent) return;
    agentConfig_ = AgentConfig::load(stateFolder_);
    if (!agentConfig_) return;
    // Unknown names in the configuration are dropped without a word.
    sourcesInEffect_.clear();
    for (const std::string& name : agentConfig_->sources) {
        if (knownSourceNames_.contains(name)) sourcesInEffect_.insert(name);
    }
}

SecretStore& CollectorProgram::secretStore() {
    if (!secretStore_) {
        if (environment_.secretStore) {
            secretStore_ = environment_.secretStore;
        } else if (options_.fixture) {
            secretStore_ = std::make_shared<MemorySecretStore>();
        } else {
            secretStore_ = std::make_shared<KeychainSecretStore>(
                KeychainSecretStore::standard(bundlePath(), stateFolder_, log_));
        }
    }
    return *secretStore_;
}

DeviceIdentityStore CollectorProgram::identityStore() {
    secretStore();
    return DeviceIdentityStore{secretStore_, true, std::make_shared<LinuxSecureEnclave>()};
}

std::optional<DeviceIdentity> CollectorProgram::loadIdentity() {
    try {
        return identityStore().loadIdentity();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const std::shared_ptr<CollectorStore>& CollectorProgram::openStore() {
    if (!store_) {
        try {
            store_ = std::make_shared<CollectorStore>(queuePath());
        } catch (const std::exception&) {
            terminal_.writeError("the local queue could not be opened");
            throw CollectorExit(1);
        }
    }
    return store_;
}

void CollectorProgram::notAvailable(const char* what) const {
    terminal_.fail(std::string(what) + " not available in this build", 1);
}

int runCollector(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                 const CollectorEnvironment& environment) {
    const Terminal terminal(in, out, err);
    CollectorLog log;  // standard error, one write per event
    if (&err != &std::cerr) {
        auto lock = std::make_shared<std::mutex>();
        log = CollectorLog([lock, &err](std::string_view line) {
            const std::lock_guard guard(*lock);
            std::string text(line);
            text += '\n';
            err.write(text.data(), static_cast<std::streamsize>(text.size()));
            err.flush();
        });
    }
    try {
        CollectorProgram program(args, terminal, environment, log);
        program.run();
    } catch (const CollectorExit& exit) {
        return exit.code();
    } catch (const std::exception& e) {
        // Nothing should get here; if it does, say what and fail at the work.
        terminal.writeError(e.what());
        return 1;
    }
}

}  // namespace orvo::collect
