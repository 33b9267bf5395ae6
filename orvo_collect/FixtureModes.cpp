#include "orvo_collect/FixtureModes.h"

#include "OrvoCollectorKit/Walk/FixtureGolden.h"
#include "OrvoCollectorKit/Walk/Walker.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"

namespace orvo::collect {

CollectorLimits fixtureLimits() {
    return CollectorLimits{50000, 33554432, 104857600, 26214400, 524288000};
}

std::string goldenDocument(const std::string& home) {
    WalkPlan plan;
    plan.home = home;
    plan.accountID = "501";
    plan.roots = {"~/Documents", "~/Desktop", "~/Downloads"};
    plan.limits = fixtureLimits();
    const LinuxFileSystemSource fs;
    const Walker walker(fs, plan);
    return FixtureGolden::render(FixtureGolden::document(walker.walk().entries, home));
}

void runGolden(const CollectorProgram& program) {
    if (!program.options().fixture) program.terminal().fail("--golden needs --fixture", 2);
    const std::string document = goldenDocument(program.accountHome());
    std::ostream& out = program.terminal().out();
    out.write(document.data(), static_cast<std::streamsize>(document.size()));
    out.flush();
    throw CollectorExit(0);
}

void runDryRun(CollectorProgram& program) {
    if (!program.options().fixture) program.terminal().fail("--dry-run needs --fixture", 2);
    program.terminal().fail("--dry-run is not available in this build", 1);
}

}  // namespace orvo::collect
