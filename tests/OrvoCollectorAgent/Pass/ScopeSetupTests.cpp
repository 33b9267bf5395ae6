// When a queue drain stops before its next entry, over a real queue store:
// a stop, the firm's new scope announced (to every copy of the word), a scope
// that waits for the custodian, a revocation.
#include "OrvoCollectorAgent/Pass/ScopeSetup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "tests/support/TestSupport.h"

namespace orvo::pass {
namespace {

TEST(DrainShouldStop, StopsForAStopTheFirmsNewScopeAWaitingScopeOrARevocation) {
    struct Case {
        const char* name;
        std::function<void(const CancellationToken&, const ScopeChange&, CollectorStore&)> make;
        bool stops;
    };
    const Case cases[] = {
        {"nothing", [](const CancellationToken&, const ScopeChange&, CollectorStore&) {}, false},
        {"told to stop", [](const CancellationToken& c, const ScopeChange&, CollectorStore&) { c.cancel(); }, true},
        {"the firm's new scope, announced to a copy",
         [](const CancellationToken&, const ScopeChange& s, CollectorStore&) { ScopeChange(s).announce(); }, true},
        {"announced, then taken",
         [](const CancellationToken&, const ScopeChange& s, CollectorStore&) {
             s.announce();
             s.take();
         },
         false},
        {"a scope that waits for the custodian",
         [](const CancellationToken&, const ScopeChange&, CollectorStore& store) {
             store.recordScopeAwaiting({2, std::string(64, 'b')});
         },
         true},
        {"that scope accepted",
         [](const CancellationToken&, const ScopeChange&, CollectorStore& store) {
             store.recordScopeAwaiting({2, std::string(64, 'b')});
             store.recordScopeAcceptance(std::string(64, 'b'), {});
         },
         false},
        {"revoked", [](const CancellationToken&, const ScopeChange&, CollectorStore& store) { store.markRevoked(); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto store = std::make_shared<CollectorStore>((dir / "queue.sqlite").string());
        const CancellationToken cancellation;
        const ScopeChange change;
        c.make(cancellation, change, *store);
        EXPECT_EQ(drainShouldStop(cancellation, change, store), c.stops);
    }
}

}  // namespace
}  // namespace orvo::pass
