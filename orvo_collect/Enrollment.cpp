#include "orvo_collect/Enrollment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/EnrollmentLink.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Client/SecretText.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/KeyProtection.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"

namespace orvo::collect {

namespace {

// A link from a file leaves no answer for the scope's ACCEPT: say so
// before the link is spent on an enrollment that could not go on.
void refuseLinkWithoutAnswer(const CollectorProgram& program, bool asking, const SecretText& link) {
    const Terminal& terminal = program.terminal();
    const Options& options = program.options();
    if (!asking && !options.ackScopeDigest && !options.agent && !link.empty() &&
        terminal.in().peek() == std::char_traits<char>::eof())
        terminal.fail(
            "the link came from standard input, which holds no answer to the firm's scope; run again with "
            "--ack-scope-digest and the scope digest the firm gave you, or without < and paste the link when asked",
            2);
}

// What a run without --enroll says when this computer holds no identity:
// why, as far as it is known, and how to enroll.
std::string notEnrolledMessage(const CollectorProgram& program) {
    const std::string where = program.stateFolderFromWorkingFolder()
                                  ? " (state folder " + *program.stateFolderFromWorkingFolder() + ")"
                                  : std::string();
    const std::string how = "--enroll <link>, or --enroll - to paste it" + where;
    // A fixture's identity is kept in memory for its own run only.
    if (program.identityEndsWithTheRun())
        return "a --fixture run is enrolled for that run only; give this run an enrollment link: " + how;
    // The revocation wipe keeps its record; the identity and queue are gone.
    if (RevocationRecord::load(program.stateFolder()))
        return "this computer is not enrolled: the firm revoked its enrollment; to collect again, enroll it with a "
               "new link from the firm: " + how;
    return "this computer is not enrolled; enroll it with the link from the firm's message: " + how;
}

// The link from the option, or one line of standard input for "-" (its line
// end removed; nothing read gives the empty link, which the client refuses).
SecretText enrollmentLink(const CollectorProgram& program) {
    const std::optional<SecretText>& option = program.options().enroll;
    if (!option) program.terminal().fail(notEnrolledMessage(program), 2);
    if (option->reveal() != "-") return *option;
    const Terminal& terminal = program.terminal();
    const bool asking = terminal.inputIsTerminal();
    if (asking) {
        terminal.out() << "Paste the enrollment link from the firm and press Enter: ";
        terminal.out().flush();
    }
    std::istream& in = terminal.in();
    if (&in == &std::cin) {
        // Read with read(2), a byte at a time up to the line end, into a
        // wiping string: the C library's input buffer never holds the token,
        // and what follows the line stays for later questions.
        WipingString raw;
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n' || raw.size() >= 65536) break;
            raw.push_back(c);
        }
        c = 0;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        SecretText link(raw.data(), raw.size());
        refuseLinkWithoutAnswer(program, asking, link);
        return link;
    }
    std::string line;
    if (!std::getline(in, line)) line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SecretText link(std::move(line));  // wipes `line`
    refuseLinkWithoutAnswer(program, asking, link);
    return link;
}

// Why the keyring could not keep the probe, in the custodian's words.
std::string keyringFault(std::int32_t status) {
    if (status == SecretStoreError::interactionNotAllowed) return "the keyring on this computer is locked";
    if (status == SecretStoreError::notAvailable) return "no keyring answered on this computer";
    if (status == SecretStoreError::noDefaultKeychain)
        return "the keyring on this computer has no default keyring to keep it in";
    return "the keyring on this computer could not keep it";
}

// The store is proved before the link goes out: a link the server has taken
// is spent, so a store that cannot keep the credential must be found now. A
// keyring that answers but cannot keep it is left for the private file store,
// said once.
// True when it said so.
bool proveStoreBeforeTheLink(CollectorProgram& program) {
    const Terminal& terminal = program.terminal();
    std::int32_t keyringStatus = 0;
    try {
        if (proveSecretStore(program.secretStore(), &keyringStatus) == SecretStoreProof::kept) return false;
    } catch (const SecretStoreError& error) {
        terminal.fail("this computer cannot keep the device's credential (" + keyringFault(error.status()) +
                          "); nothing was sent and the enrollment link is not used yet",
                      1);
    }
    terminal.printLine("This computer's credential will be kept in a private file in the collector's folder, because " +
                       keyringFault(keyringStatus) + ".");
    return true;
}

}  // namespace

// A queue that cannot be read holds no record this run can use.
std::optional<CollectorLimits> storedLimits(CollectorStore& store) noexcept {
    try {
        return store.enrolledLimits();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Holding> storedHolding(CollectorStore& store) noexcept {
    try {
        return store.enrolledHolding();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<ServerKey>> storedServerKeys(CollectorStore& store) noexcept {
    try {
        return store.enrolledServerKeys();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void enrollDevice(CollectorProgram& program) {
    const Terminal& terminal = program.terminal();
    CollectorRun& run = program.collectorRun();
    const SecretText link = enrollmentLink(program);
    try {
        (void)EnrollmentLink::parse(link);
    } catch (const std::exception&) {
        terminal.fail("paste the whole enrollment link from the firm's message (it ends with #t=xzr_...)", 2);
    }
    // The command line is accepted: from here on this run writes to the state folder.
    program.takeCollectorLock();
    const bool saidWhereKept = proveStoreBeforeTheLink(program);

    const DeviceIdentityStore identities = program.identityStore();
    std::shared_ptr<const CollectorSigner> signer;
    try {
        signer = identities.makeKey();
    } catch (const std::exception&) {
        terminal.fail("no device key could be made", 1);
    }
    run.env.log.emit("key.ready",
                 {{"secure_enclave", CollectorLogValue::count(signer->protection() == KeyProtection::secureEnclave)}});

    // An unreachable server is waited for as long as --wait says (the agent
    // without end), like every other request of the run. The state folder was
    // checked at start-up; a queue kept in it must open before the link is
    // sent, so one that cannot hold the answer spends nothing. A missing one
    // is made only once the server has answered (a failed enrollment leaves
    // none behind).
    struct stat queue {};
    if (::lstat(program.queuePath().c_str(), &queue) == 0) program.openStore();

    const std::shared_ptr<CollectorClient> client = program.makeClient(std::nullopt, std::nullopt);
    std::optional<EnrollResponse> response;
    try {
        response = client->enroll(link, *signer, wirePlatform, program.collectorRun().platform.osVersion(), toolString, program.options().deviceLabel.value_or(defaultDeviceLabel()),
                                  run.env.accountHome, run.env.accountID);
    } catch (const CollectorClientError& error) {
        switch (error.errorCase()) {
        case CollectorClientError::Case::invalidEnrollmentLink:
            terminal.fail("paste the whole enrollment link from the firm's message (it ends with #t=xzr_...)", 2);
        case CollectorClientError::Case::server:
            run.env.log.emit("enroll.refused", {{"status", CollectorLogValue::status(error.status())}});
            // 409: the link was used already (also by a run cut short after
            // sending it); the custodian needs a new one either way.
            terminal.fail(error.status() == 410 || error.status() == 409
                              ? "this enrollment link is spent, expired or canceled; ask the firm for a new one"
                              : "enrollment was refused",
                          1);
        default:
            terminal.fail("could not reach the server to enroll", 1);
        }
    } catch (const HTTPTransportError& error) {
        // A certificate is not mended by trying again: say which fault it is.
        if (error.cause() == HTTPTransportError::Cause::untrustedCertificate)
            terminal.fail("could not enroll: the firm's server's certificate is not trusted on this computer", 1);
        if (error.cause() == HTTPTransportError::Cause::certificateNameMismatch)
            terminal.fail("could not enroll: the firm's server's certificate does not match its host name", 1);
        terminal.fail("could not reach the server to enroll", 1);
    } catch (const std::exception&) {
        terminal.fail("could not reach the server to enroll", 1);
    }

    // Record first, credential last (EnrollmentCommit): an interruption leaves
    // either no identity (the next run enrolls afresh) or a complete one.
    if (response->keyId != signer->keyID()) terminal.fail("the device credential could not be saved", 1);
    const auto now = run.env.now();
    const std::shared_ptr<CollectorStore>& store = program.openStore();
    try {
        EnrollmentCommit::commit(*store, identities, *response, *signer, now, program.serverURL(), run.env.log);
    } catch (const EnrollmentCommitError& error) {
        if (error.step() == EnrollmentCommitError::Step::record)
            terminal.fail("the enrollment record could not be stored in the local queue; this link is now spent, ask "
                          "the firm for a new one",
                          1);
        if (error.step() == EnrollmentCommitError::Step::mark)
            terminal.fail("the local queue could not record the saved credential, so this enrollment was not "
                          "completed; this link is now spent, ask the firm for a new one",
                          1);
        terminal.fail("the device credential could not be saved; this link is now spent, ask the firm for a new one",
                      1);
    }
    std::optional<DeviceCredential> credential;
    try {
        credential = identities.loadCredential();
    } catch (const std::exception&) {
    }
    if (!credential)
        credential = DeviceCredential{response->deviceId, response->credential, response->keyId, RFC3339::string(now)};

    // From here on the run's client is one without a bound on its retries,
    // holding the credential the server issued, as every later request needs.
    run.env.client = program.makeClient(client->credential(), std::nullopt);
    run.env.identity = std::make_shared<CurrentIdentity>(signer, *credential);
    run.env.log.emit("enroll.ok", {{"device", CollectorLogValue::id(response->deviceId)}});
    // Where the credential is kept, when it is not the keyring.
    if (const auto folder = saidWhereKept ? std::nullopt
                                          : program.secretStore().fileFolderHolding(DeviceIdentityStore::credentialName))
        terminal.printLine("This computer's credential is kept in a private file, not in a keyring: " + *folder);
}

}  // namespace orvo::collect
