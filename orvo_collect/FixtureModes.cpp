/*
 * Runs the two fixture-only modes. --golden walks the home's Documents, Desktop and Downloads with
 * fixed limits and prints the rendered golden document. --dry-run sets up a run much as a real
 * pass would, walks into the store, sweeps the staging folder and prints a count per source kind.
 * Each mode calls terminal().fail with 2 when --fixture is absent and otherwise ends by throwing
 * CollectorExit(0). Both dryRunLine overloads feed one DryRunTally: one from a vector of entries,
 * one from the store a page at a time.
 */
#include "orvo_collect/FixtureModes.h"

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorKit/Walk/FixtureGolden.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "OrvoCollectorAgent/Store/StagingJanitor.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/ProgramSupport.h"
#include "orvo_collect/StatusReport.h"

namespace orvo::collect {

CollectorLimits fixtureLimits() {
    return CollectorLimits{50000, 33554432, 104857600, 26214400, 524288000};
}

std::string goldenDocument(const FileSystemSource& fs, const std::string& home) {
    WalkPlan plan;
    plan.home = home;
    plan.accountID = "501";
    plan.roots = {"~/Documents", "~/Desktop", "~/Downloads"};
    plan.limits = fixtureLimits();
    const Walker walker(fs, plan);
    return FixtureGolden::render(FixtureGolden::document(walker.walk().entries, home));
}

void runGolden(const CollectorProgram& program) {
    if (!program.options().fixture) program.terminal().fail("--golden needs --fixture", 2);
    const std::string document = goldenDocument(*program.platform().makeFileSystem(), program.accountHome());
    std::ostream& out = program.terminal().out();
    out.write(document.data(), static_cast<std::streamsize>(document.size()));
    out.flush();
    // The function is [[noreturn]]: the exit leaves by exception, so its caller never goes on past
    // the call.
    throw CollectorExit(0);
}

void runDryRun(CollectorProgram& program) {
    if (!program.options().fixture) program.terminal().fail("--dry-run needs --fixture", 2);
    CollectorRun run;
    run.terminal = &program.terminal();
    usePlatform(run, program.platform());
    run.env.output = terminalOutput(&program.terminal());
    run.env.log = program.log();
    run.options = program.options();
    // With --verbose each item's detail goes out through the same printLine as ordinary lines;
    // otherwise itemDetail keeps whatever terminalOutput set.
    if (run.options.verbose) run.env.output.itemDetail = run.env.output.printLine;
    run.root = program.root();
    run.env.accountHome = program.accountHome();
    run.env.accountID = program.accountID();
    run.env.stateFolder = program.stateFolder();
    // The same path is handed to the StagingJanitor below, so the sweep looks where this walk
    // staged.
    run.env.stagingFolder = program.stateFolder() + "/staging";
    run.sourcesInEffect = program.sourcesInEffect();
    run.env.sourceInputs = CollectorSourceInputs::fixture(program.options().whatsappExports);
    run.env.store = program.openStore();

    WalkPlan plan;
    plan.home = run.env.accountHome;
    plan.accountID = run.env.accountID;
    plan.roots = {"~/Documents", "~/Desktop", "~/Downloads"};
    plan.limits = fixtureLimits();
    // The state folder, which holds staging, is given as the program's own folder.
    plan.selfFolders = {run.env.stateFolder};

    WalkOutcome walk;
    try {
        walk = runWalk(run.env, plan, selectSources(run.sourcesInEffect, std::nullopt), "full", std::nullopt);
    } catch (const CollectorExit&) {
        throw;
    } catch (...) {
        program.terminal().fail("the walk failed", 1);
    }
    std::string line;
    try {
        // Counted from the store by walk id, not from walk.entries.
        line = dryRunLine(*run.env.store, walk.walkID);
    } catch (...) {
        program.terminal().fail("the walk failed", 1);
    }
    // Nothing is sent, so no staged copy is ever read: the walk is complete,
    // and the sweep takes every copy its entries staged (the queue keeps
    // them, and keeps what an earlier pass still has to send).
    try {
        StagingJanitor(run.env.stagingFolder).sweep(*run.env.store);
    } catch (...) {
        // A failed sweep is only logged: the line is still printed and the program still exits 0.
        logCaught(run.env.log, "staging.sweep_failed");
    }
    program.terminal().printLine(line);
    throw CollectorExit(0);
}

namespace {

// Counts entries under their source kinds; gives the dry run's line.
class DryRunTally {
public:
    void add(const ManifestEntry& entry) {
        // Falls back to the entry's own kind when no known source kind has its provider.
        std::string name = entry.source.kind;
        for (const CollectorSourceKind kind : CollectorSourceKinds::allCases)
            if (provider(kind) == entry.source.provider) {
                name = std::string(rawValue(kind));
                break;
            }
        ++perKind_[name];
        ++total_;
    }

    std::string line() const {
        std::string line = "Walked " + itemCount(total_) + " (nothing sent): ";
        const auto phrases = countPhrases(sortedByName(perKind_));
        // Joins the phrases with ", " and adds nothing after the last, so an empty tally leaves
        // the line ending in ": ".
        for (std::size_t i = 0; i < phrases.size(); ++i) line += (i ? ", " : "") + phrases[i];
        return line;
    }

private:
    std::map<std::string, std::int64_t> perKind_;
    std::int64_t total_ = 0;
};

}  // namespace

std::string dryRunLine(const std::vector<ManifestEntry>& entries) {
    DryRunTally tally;
    for (const auto& entry : entries) tally.add(entry);
    return tally.line();
}

std::string dryRunLine(CollectorStore& store, const std::string& walkID) {
    constexpr std::size_t atOnce = 1024;
    DryRunTally tally;
    // Seq of the last row read; each call asks for rows after it, so the pages neither overlap nor
    // skip.
    std::int64_t after = -1;
    for (;;) {
        const auto rows = store.walkEntriesAfter(walkID, after, atOnce);
        for (const auto& row : rows) {
            after = row.seq;
            // A row without an entry still moves the cursor but is not counted.
            if (row.entry) tally.add(*row.entry);
        }
        // A short page ends the loop. With 2048 rows the pages come back as 1024, 1024 and then 0,
        // so the store is called three times.
        if (rows.size() < atOnce) break;
    }
    return tally.line();
}

}  // namespace orvo::collect
