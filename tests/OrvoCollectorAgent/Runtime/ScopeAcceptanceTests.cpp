// One scope acceptance for both programs: when the custodian is asked, and
// that the server takes an acceptance before this computer records it.
#include "OrvoCollectorAgent/Runtime/ScopeAcceptance.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo {
namespace {

using test::TempDir;

// The digest is computed from the parsed document itself, so verifiedDigest accepts the block
// unless a test changes its digest afterwards.
ScopeBlock blockOf(const std::string& documentJSON, std::optional<bool> requiresAck = std::nullopt) {
    ScopeBlock block;
    block.version = 3;
    block.document = ScopeDocument(JCS::parse(documentJSON));
    block.digest = CollectorDigest::jsonDigest(block.document->value);
    block.requiresAck = requiresAck;
    return block;
}

// These two roots are what a successful accept records as the accepted scope folders.
const char* const documentText = R"({"version":3,"sources":[{"provider":"fs","roots":["~/Documents","/srv/share"]}]})";

// Each test gets a new temporary directory, so the queue store starts without any recorded
// acceptance.
class ScopeAcceptanceTest : public ::testing::Test {
protected:
    TempDir dir;
    CollectorStore store{(dir.path() / "queue.sqlite").string()};
};

TEST_F(ScopeAcceptanceTest, ThePendingBlockComesFirstAndOnlyAMatchingDocumentCounts) {
    ScopeStateResponse answer;
    // With neither an effective nor a pending block there is nothing to offer.
    EXPECT_FALSE(ScopeAcceptance::offered(answer));
    answer.effective = blockOf(documentText);
    EXPECT_EQ(ScopeAcceptance::offered(answer)->digest, answer.effective->digest);
    // Once a pending block is present it is offered in place of the effective one.
    answer.pending = blockOf(R"({"version":4,"sources":[]})");
    EXPECT_EQ(ScopeAcceptance::offered(answer)->digest, answer.pending->digest);

    ScopeBlock block = blockOf(documentText);
    EXPECT_EQ(ScopeAcceptance::verifiedDigest(block), block.digest);
    // A digest that does not match the one recomputed from the document is refused.
    block.digest = std::string(64, 'a');
    EXPECT_FALSE(ScopeAcceptance::verifiedDigest(block));
    // Without a document there is nothing to recompute, so the block is refused too.
    block.document.reset();
    EXPECT_FALSE(ScopeAcceptance::verifiedDigest(block));
}

TEST_F(ScopeAcceptanceTest, TheCustodianIsAskedUnlessThisDeviceAcceptedThatDigest) {
    const ScopeBlock plain = blockOf(documentText);
    struct Row {
        const char* name;
        std::optional<bool> requiresAck;
        std::optional<std::string> stored;
        bool asked;
    };
    // Asking is skipped only when the stored digest equals the offered one and requiresAck is not
    // true. An explicit false still asks a device that never accepted.
    const Row rows[] = {
        {"never accepted", std::nullopt, std::nullopt, true},
        {"accepted", std::nullopt, plain.digest, false},
        {"another digest accepted", std::nullopt, std::string(64, 'b'), true},
        {"the server requires it again", true, plain.digest, true},
        {"the server does not require it, never accepted", false, std::nullopt, true},
        {"the server does not require it, accepted", false, plain.digest, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Passing nullopt clears the stored digest, so each row starts from its own state.
        store.setAcceptedScopeDigest(row.stored);
        EXPECT_EQ(ScopeAcceptance::mustAsk(blockOf(documentText, row.requiresAck), plain.digest, store), row.asked);
    }
    // A queue that cannot be read holds no acceptance.
    store.close();
    // The last row left the matching digest stored, yet a closed store still makes mustAsk return
    // true.
    EXPECT_TRUE(ScopeAcceptance::mustAsk(plain, plain.digest, store));
}

TEST_F(ScopeAcceptanceTest, TheServerTakesTheAcceptanceBeforeItIsRecorded) {
    const ScopeBlock block = blockOf(documentText);
    // Refused by the server: nothing recorded.
    try {
        // Any exception from the acknowledge callback becomes notAcknowledged.
        ScopeAcceptance::accept(store, block, [] { throw std::runtime_error("503"); });
        ADD_FAILURE() << "accepted";
    } catch (const ScopeAcceptanceError& error) {
        EXPECT_EQ(error.errorCase(), ScopeAcceptanceError::Case::notAcknowledged);
    }
    EXPECT_FALSE(store.acceptedScopeDigest());

    // Taken by the server: the digest and the scope's folders are recorded after it.
    bool acknowledged = false;
    ScopeAcceptance::accept(store, block, [&] {
        // Checked inside the callback: the server is told before anything is written locally.
        EXPECT_FALSE(store.acceptedScopeDigest());
        acknowledged = true;
    });
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(store.acceptedScopeDigest(), block.digest);
    EXPECT_EQ(store.acceptedScopeRoots(), (std::vector<std::string>{"~/Documents", "/srv/share"}));

    // Taken, but the queue refuses it: said as not recorded.
    store.setAcceptedScopeDigest(std::nullopt);
    // The trigger aborts every insert into meta, so the local write fails after the server has
    // already acknowledged.
    StoreTestAccess::db(store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    try {
        ScopeAcceptance::accept(store, block, [] {});
        ADD_FAILURE() << "recorded";
    } catch (const ScopeAcceptanceError& error) {
        EXPECT_EQ(error.errorCase(), ScopeAcceptanceError::Case::notRecorded);
    }
    // Neither the digest nor the folder list remains after the failed write.
    EXPECT_FALSE(store.acceptedScopeDigest());
    EXPECT_TRUE(store.acceptedScopeRoots().empty());
}

}  // namespace
}  // namespace orvo
