#include "orvo_collect/ScopeGate.h"

namespace orvo::collect {

ScopeDecision passScopeGate(CollectorRun& run, bool) {
    run.term().fail("the scope gate is not available in this build", 1);
}

}  // namespace orvo::collect
