#include "orvo_collect/RunSetup.h"

#include "orvo_collect/CollectorExit.h"

namespace orvo::collect {

std::vector<std::string> confineRoots(const WalkPlan&, const std::string&) { return {}; }

void setUpRun(CollectorRun&) {}

void runOneShot(CollectorRun&) { throw CollectorExit(0); }

void wipeAfterRevoke(CollectorRun&) { throw CollectorExit(0); }

}  // namespace orvo::collect
