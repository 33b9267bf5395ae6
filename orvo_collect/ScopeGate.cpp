#include "orvo_collect/ScopeGate.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "OrvoCollectorAgent/Runtime/ScopeAcceptance.h"
#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "OrvoCollectorKit/Client/CollectorClient.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/RunSetup.h"
#include "orvo_collect/ServerContact.h"

namespace orvo::collect {

namespace {

constexpr const char* digestMismatch = "the scope document does not match its digest; nothing was walked";
constexpr const char* scopeNotMatching = "the firm's scope does not match its digest";
constexpr const char* notAccepted = "scope not accepted; nothing was walked";
constexpr const char* prompt = "Type ACCEPT to allow this collection, anything else to stop: ";
constexpr const char* notCollectedSuffix = " (not collected by this run; add it with --sources)";

struct ProviderLine {
    const char* provider;
    const char* line;
};

constexpr ProviderLine providerLines[] = {
    {"imessage", "  - your Messages (texts and their attachments)"},
    {"apple_mail", "  - your mail messages and their attachments"},
    {"photokit", "  - your Photos library (originals, and a Live Photo's video)"},
    {"contacts", "  - your Contacts"},
    {"eventkit", "  - your Calendar events"},
    {"notes", "  - your Notes (and the Notes database as stored)"},
    {"whatsapp_export", "  - WhatsApp chat exports you drop in or name"},
};

std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The custodian's answer: the digest given beforehand, or "ACCEPT" typed at
// the prompt (one line, its line end removed; the end of input is no answer).
bool custodianAccepts(const CollectorRun& run, const std::string& digest) {
    const Terminal& terminal = run.term();
    if (run.options.ackScopeDigest) return lowerASCII(*run.options.ackScopeDigest) == digest;
    terminal.out() << prompt;
    terminal.out().flush();
    std::string line;
    if (!std::getline(terminal.in(), line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line == "ACCEPT";
}

// Why the scope was not accepted: a digest given beforehand that is of
// another version of the firm's scope (one it replaced, or the one in force
// while a newer waits) names that version and the one asked for now.
std::string notAcceptedWords(const CollectorRun& run, const ScopeStateResponse& state, const ScopeBlock& asked) {
    if (!run.options.ackScopeDigest) return notAccepted;
    const std::string given = lowerASCII(*run.options.ackScopeDigest);
    std::optional<std::int64_t> version;
    if (state.effective && state.effective->digest == given) version = state.effective->version;
    if (!version) {
        try {
            version = run.env.store->scopeVersionOf(given);
        } catch (...) {
            logCaught(run.env.log, "scope.version_unread");
        }
    }
    if (!version || *version == asked.version) return notAccepted;
    return "scope not accepted: that digest is of version " + std::to_string(*version) +
           "; the firm now asks for version " + std::to_string(asked.version) + " (scope digest " + asked.digest +
           "); nothing was walked";
}

// The providers of the kinds this run's sources leave out.
std::vector<std::string> providersNotCollected(const std::set<std::string>& sourcesInEffect) {
    std::vector<std::string> providers;
    for (const CollectorSourceKind kind : CollectorSourceKinds::allCases)
        if (!sourcesInEffect.contains(std::string(rawValue(kind)))) providers.emplace_back(provider(kind));
    return providers;
}

}  // namespace

std::string scopeText(const ScopeDocument& document, std::int64_t version, const std::string& digest,
                      const std::vector<std::string>& notFound, const std::vector<std::string>& notCollected) {
    const auto named = [](const std::vector<std::string>& providers, std::string_view provider) {
        return std::find(providers.begin(), providers.end(), provider) != providers.end();
    };
    std::string text = "The firm asks to collect, under scope version " + std::to_string(version) + ":\n";
    for (const std::string& root : document.sources())
        text += "  - files in " + root + (named(notCollected, "fs") ? notCollectedSuffix : "") + "\n";
    for (const ProviderLine& entry : providerLines) {
        if (!document.includesProvider(entry.provider)) continue;
        text += entry.line;
        if (named(notFound, entry.provider)) text += UnavailableKinds::suffix;
        if (named(notCollected, entry.provider)) text += notCollectedSuffix;
        text += "\n";
    }
    const ScopeDocument::DateRange range = document.dateRange();
    text += "  - dated from " + range.start.value_or("any date") + " to " + range.end.value_or("today") + "\n";
    text += "Never collected, whatever the scope says: this collector's own files, the operating system and apps,\n";
    text += "other people's accounts, keychains, password managers, cryptocurrency wallets and private keys.\n";
    text += "Scope digest: " + digest + "\n";
    return text;
}

namespace {

using Unavailable = ScopeUnavailableError;

constexpr const char* notFetched = "could not fetch the firm's scope";

// What the server did, in the words the custodian is told of it elsewhere
// (the first letter made small, for the middle of a sentence); none when
// nothing more is known than that the fetch failed.
std::optional<std::string> fetchFailure(const CollectorRun& run, const std::exception& error) {
    using Attempt = CollectorClient::Attempt;
    const std::string server = ServerContact::serverName(run.env.client->baseURL());
    std::optional<std::string> words;
    if (const auto* refused = dynamic_cast<const CollectorClientError*>(&error)) {
        if (refused->errorCase() == CollectorClientError::Case::malformedResponse)
            return "the firm's server at " + server + " sent an answer that could not be read";
        if (refused->errorCase() != CollectorClientError::Case::server) return std::nullopt;
        Attempt attempt;
        attempt.outcome = Attempt::Outcome::refused;
        attempt.status = refused->status();
        attempt.code = refused->code();
        words = ServerContact::describe(attempt, server)
                    .value_or("the firm's server at " + server + " answered HTTP " + std::to_string(refused->status()));
    } else if (const auto* transport = dynamic_cast<const HTTPTransportError*>(&error)) {
        Attempt attempt;
        attempt.outcome = Attempt::Outcome::transportFailed;
        attempt.transport = transport->kind();
        attempt.cause = transport->cause();
        attempt.detail = transport->what();
        words = ServerContact::describe(attempt, server);
    }
    if (words && !words->empty()) (*words)[0] = static_cast<char>(std::tolower(static_cast<unsigned char>((*words)[0])));
    return words;
}

ScopeStateResponse fetchScopeState(CollectorRun& run) {
    try {
        return run.env.client->fetchScope();
    } catch (const std::exception& error) {
        const auto* refused = dynamic_cast<const CollectorClientError*>(&error);
        if (refused && refused->errorCase() == CollectorClientError::Case::server && refused->status() == 401 &&
            refused->code() == "device_revoked")
            throw Unavailable(Unavailable::Case::revoked, "the firm revoked this computer");
        // A fetch cut short because the program was told to stop is no
        // failure to fetch: the stop ends the run.
        if (run.stop && run.stop->requested()) throw Unavailable(Unavailable::Case::stopped, "told to stop");
        const std::optional<std::string> failure = fetchFailure(run, error);
        throw Unavailable(Unavailable::Case::notFetched, std::string(notFetched) + (failure ? ": " + *failure : ""));
    }
}

// Fetches, verifies and decides; failures to decide throw ScopeUnavailableError.
ScopeDecision gate(CollectorRun& run, bool interactive) {
    const Terminal& terminal = run.term();
    const ScopeStateResponse state = fetchScopeState(run);

    // A pending scope is a newer version waiting for acceptance: it comes first.
    const std::optional<ScopeBlock>& chosen = ScopeAcceptance::offered(state);
    if (!chosen) throw Unavailable(Unavailable::Case::notMatchingDigest, scopeNotMatching);
    const ScopeBlock& block = *chosen;
    const std::optional<std::string> verified = ScopeAcceptance::verifiedDigest(block);
    if (!verified) throw Unavailable(Unavailable::Case::notMatchingDigest, scopeNotMatching);
    const std::string& digest = *verified;

    // A scope the custodian never accepted on this device is never walked,
    // whatever the server says it requires; one the server still waits for
    // is asked again.
    if (ScopeAcceptance::mustAsk(block, digest, *run.env.store)) {
        // Whichever program meets it: status, the application and the
        // heartbeat say collection waits for it until it is accepted.
        carryOn(run.env.log, "scope.awaiting_unrecorded",
                [&] { run.env.store->recordScopeAwaiting({block.version, digest}); });
        if (!interactive) {
            run.env.log.emit("scope.awaiting_ack", {{"version", CollectorLogValue::count(block.version)}});
            return ScopeDecision{block, false};
        }
        const std::string text =
            scopeText(*block.document, block.version, digest,
                      UnavailableKinds::absentProviders(CollectorSourceKinds::allCases, run.env.accountHome,
                                                        run.env.sourceInputs),
                      providersNotCollected(run.sourcesInEffect));
        terminal.out().write(text.data(), static_cast<std::streamsize>(text.size()));
        terminal.out().flush();
        if (!custodianAccepts(run, digest)) {
            // Declined at the prompt: status says so while the scope waits.
            if (!run.options.ackScopeDigest)
                carryOn(run.env.log, "scope.decline_unrecorded", [&] {
                    run.env.store->recordScopeDeclined(digest, RFC3339::string(run.env.now()));
                });
            terminal.fail(notAcceptedWords(run, state, block), 3);
        }

        try {
            ScopeAcceptance::accept(*run.env.store, block, [&] {
                run.env.client->acknowledgeScope(run.env.deviceID(), block, *run.env.signer());
            });
        } catch (const ScopeAcceptanceError& error) {
            if (error.errorCase() == ScopeAcceptanceError::Case::notAcknowledged)
                terminal.fail("the server did not take the scope acceptance; nothing was walked", 1);
            // The next run asks again; this one goes on with the acceptance the server holds.
            logCaught(run.env.log, "scope.not_recorded");
        }
        return ScopeDecision{block, true, true};
    }
    // The scope the firm offers now is accepted: one recorded as waiting is no longer offered.
    carryOn(run.env.log, "scope.awaiting_unrecorded", [&] {
        if (run.env.store->scopeAwaiting()) run.env.store->clearScopeAwaiting();
    });
    return ScopeDecision{block, true};
}

}  // namespace

ScopeDecision passScopeGate(CollectorRun& run, bool interactive) {
    try {
        return gate(run, interactive);
    } catch (const ScopeUnavailableError& error) {
        switch (error.errorCase()) {
            // The firm revoked this device while nothing ran: wipe as a pass would,
            // and end with 0 so a service manager does not start it again.
            case Unavailable::Case::revoked: wipeAfterRevoke(run);
            case Unavailable::Case::stopped: throw CollectorExit(0);
            case Unavailable::Case::notMatchingDigest: run.term().fail(digestMismatch, 1);
            case Unavailable::Case::notFetched: break;
        }
        run.term().fail("could not fetch the scope", 1);
    }
}

ScopeDecision decideScope(CollectorRun& run) { return gate(run, false); }

std::int64_t scopeRetrySeconds(std::int64_t failures) {
    const std::uint64_t nanoseconds = CollectorClient::backoffDelay(failures);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>((nanoseconds + 999'999'999) / 1'000'000'000));
}

}  // namespace orvo::collect
