// Pause state kept in a real queue database: the flags as another writer
// (the sqlite3 tool, another connection) leaves them, firm and portal
// pauses, and the custodian's signed pause-state record, checked by the
// reference server's own parser and signature verifier.
#include "OrvoCollectorAgent/Runtime/PauseController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::sqliteTool;
using Time = std::chrono::system_clock::time_point;

// Device identifier placed in every signed body; the expected canonical text in the
// custodian-pause test repeats it.
constexpr const char* deviceID = "0190f1c4-7a1b-7c3d-8e4f-123456789abc";

// Builds a time point from Unix seconds plus milliseconds; at(-1, 500) lies half a second before
// the epoch.
Time at(std::int64_t unixSeconds, std::int64_t millis = 0) {
    return Time(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(millis));
}

// Lowercase hex, high nibble first, two digits per byte, so a byte 0x3c becomes 3c; used to pass
// the public key on the command line.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The reference server's checks of a stored pending record: canonical text,
// the pause-state body form, and the ES256 signature for "pause-state".
std::string serverVerdict(const std::string& storedText, const Bytes& publicKeyDER) {
    const std::string script = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import crypto, jcs, records
data = sys.stdin.buffer.read()
value = jcs.parse(data)
parsed = crypto.parse_signed_object(value)
problems = records.check_pause_state_body(parsed[0]) if parsed else ["not a signed object"]
ok, reason = crypto.verify_signed_object(value, bytes.fromhex(sys.argv[2]), "pause-state")
print("canonical=%s problems=%d signature=%s" % (jcs.is_canonical(data), len(problems), reason))
)";
    // Runs python3 with the server directory as the first argument and the hex key as the second,
    // feeding the stored text on standard input; the verdict is the single line it prints.
    const auto r = test::runProcess(
        {"/usr/bin/python3", "-c", script, (test::sourceDir() / "tests/server").string(), hex(publicKeyDER)},
        storedText);
    // A nonzero exit shows the script's standard error, yet the output is still returned for the
    // caller's comparison.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Members initialise in declaration order, so the temporary directory exists before the database
// path, the store opens that path, and the controller then gets the store.
class PauseControllerTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path dbPath = dir / "queue.sqlite";
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>(dbPath.string());
    PauseController controller{store};
    SoftwareP256Signer signer = SoftwareP256Signer::generate();

    std::optional<std::string> meta(const std::string& key) { return test::metaRow(store->path(), key); }
    // The meta rows this module may touch, as the sqlite3 tool reads them.
    std::string metaRows() {
        // Rows print one per line with a trailing newline, sorted by key, and schema_version is
        // left out, so an untouched database yields an empty string.
        return sqliteTool(dbPath, "SELECT key || '=' || value FROM meta WHERE key <> 'schema_version' ORDER BY key;");
    }
    // An absent pending record reads as the empty string.
    std::string pendingText() { return meta(PauseController::pendingStateChangeKey).value_or(""); }
    JSONValue pendingBody() {
        auto pending = controller.pendingStateChange();
        // Records a failure but still returns an empty value, so the later checks run and fail on
        // their own.
        EXPECT_TRUE(pending);
        return pending ? pending->body : JSONValue();
    }
    std::string bodyMember(const JSONValue& body, const char* name) {
        const JSONValue* v = body.member(name);
        // A missing or non-text member reads as <missing>, so a null or a number never equals an
        // expected string.
        return v && v->isString() ? v->asString() : "<missing>";
    }
};

TEST_F(PauseControllerTest, FlagsAreReadAsAnotherWriterLeftThem) {
    struct Case {
        const char* name;
        const char* sql;
        PauseFlags expected;
    };
    PauseFlags firm;
    firm.firmPaused = true;
    firm.firmPauseReason = "litigation review";
    PauseFlags portal;
    portal.custodianPaused = true;
    portal.portalPaused = true;
    portal.portalPauseID = "42";
    PauseFlags revoked;
    revoked.revoked = true;
    // Each case starts from a meta table emptied of everything but schema_version, then inserts
    // its rows the way the sqlite3 tool would.
    const Case cases[] = {
        {"fresh database", "", PauseFlags{}},
        {"texts other than 1 set nothing",
         "INSERT INTO meta VALUES('custodian_paused','true'),('firm_paused','yes'),('revoked','0'),"
         "('portal_paused',' 1');",
         PauseFlags{}},
        {"firm pause with its reason",
         "INSERT INTO meta VALUES('firm_paused','1'),('firm_pause_reason','litigation review');", firm},
        {"custodian and portal",
         "INSERT INTO meta VALUES('custodian_paused','1'),('portal_paused','1'),('portal_pause_id','42');", portal},
        {"revoked", "INSERT INTO meta VALUES('revoked','1');", revoked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sqliteTool(dbPath, std::string("DELETE FROM meta WHERE key <> 'schema_version';") + c.sql);
        EXPECT_EQ(controller.flags(), c.expected);
    }
    // The loop ended on the revoked case, so those rows are still in place.
    EXPECT_EQ(controller.flags().statusText(), "Revoked by the firm");

    // A pause written through one connection is seen through another.
    sqliteTool(dbPath, "DELETE FROM meta WHERE key <> 'schema_version';");
    auto other = std::make_shared<CollectorStore>(dbPath.string());
    // A short-lived controller on the second connection writes the pause, and the fixture's
    // controller reads it back through its own connection.
    PauseController(other).pause(deviceID, signer, at(1'700'000'000));
    EXPECT_TRUE(controller.flags().custodianPaused);
    EXPECT_EQ(controller.flags().statusText(), "Paused on this computer");
}

TEST_F(PauseControllerTest, FirmPauseKeepsOnlyTheLatestReason) {
    // A firm pause with a reason writes two rows: the flag and its reason.
    controller.setFirmPause(true, "audit");
    EXPECT_EQ(metaRows(),
              "firm_pause_reason=audit\nfirm_paused=1\n");
    controller.setFirmPause(true, std::nullopt);  // a pause without a reason drops the old one
    EXPECT_EQ(controller.flags().firmPauseReason, std::nullopt);
    EXPECT_TRUE(controller.flags().firmPaused);
    controller.setFirmPause(true, "second");
    // Resuming writes the flag as 0 and drops the reason, whatever reason is passed.
    controller.setFirmPause(false, "ignored when resuming");
    EXPECT_EQ(metaRows(), "firm_paused=0\n");
}

TEST_F(PauseControllerTest, PortalPauseIsLiftedOnlyByItsOwnIdentifier) {
    // With no portal pause in force nothing is written, not even a 0 flag.
    EXPECT_EQ(controller.resumePortal("a"), PauseController::PortalResume::nothingInForce);
    EXPECT_EQ(metaRows(), "");

    controller.setPortalPause("a");
    controller.setPortalPause("b");  // replaces the identifier
    EXPECT_EQ(controller.flags().portalPauseID, "b");
    // Matching is exact: the old identifier, another case, a trailing space or the empty text all
    // leave the pause and its identifier in place.
    for (const char* other : {"a", "B", "b ", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(controller.resumePortal(other), PauseController::PortalResume::mismatch);
        EXPECT_TRUE(controller.flags().portalPaused);
        EXPECT_EQ(controller.flags().portalPauseID, "b");
    }
    // Paused without an identifier (another writer): nothing matches.
    sqliteTool(dbPath, "DELETE FROM meta WHERE key = 'portal_pause_id';");
    // A pause flag with no stored identifier cannot be lifted by any identifier.
    EXPECT_EQ(controller.resumePortal("b"), PauseController::PortalResume::mismatch);
    controller.setPortalPause("b");

    EXPECT_EQ(controller.resumePortal("b"), PauseController::PortalResume::lifted);
    // Lifting writes the flag as 0 and removes the identifier row.
    EXPECT_EQ(metaRows(), "portal_paused=0\n");
    EXPECT_EQ(controller.resumePortal("b"), PauseController::PortalResume::nothingInForce);
}

TEST_F(PauseControllerTest, CustodianPauseLeavesARecordTheServerAccepts) {
    // The 120 milliseconds show up in changed_at as a two-digit fraction, the trailing zero
    // dropped.
    controller.pause(deviceID, signer, at(1'765'706'405, 120));
    const std::string text = pendingText();
    EXPECT_EQ(serverVerdict(text, signer.publicKeyDER()), "canonical=True problems=0 signature=ok\n");

    const auto pending = controller.pendingStateChange();
    ASSERT_TRUE(pending);
    // canonicalData() gives back exactly the stored text.
    EXPECT_EQ(pending->canonicalData(), text);
    EXPECT_EQ(pending->body, JCS::parseText(R"({"spec":"quintar-collector/1","kind":"pause_state",)"
                                            R"("device_id":"0190f1c4-7a1b-7c3d-8e4f-123456789abc",)"
                                            R"("state":"paused_by_custodian","previous_state":"active",)"
                                            R"("changed_at":"2025-12-14T10:00:05.12Z"})"));
    // The signature is bound to its purpose: the same key does not verify it as a manifest.
    EXPECT_TRUE(pending->verify(signer.publicKeyDER(), SigningPurpose::pauseState));
    EXPECT_FALSE(pending->verify(signer.publicKeyDER(), SigningPurpose::manifest));
    ASSERT_TRUE(pending->envelope.find("generated_at"));

    // Pausing again changes nothing, not even the signature.
    controller.pause(deviceID, signer, at(1'765'706'500));
    // The second pause comes 95 seconds later, yet the stored text is byte for byte the first one.
    EXPECT_EQ(pendingText(), text);
    EXPECT_TRUE(controller.flags().custodianPaused);
}

TEST_F(PauseControllerTest, ResumeBeforeAnyHeartbeatLeavesNothingToSend) {
    controller.pause(deviceID, signer, at(1'765'706'405));
    // The server never heard of the pause, so resuming returns to the state it has, and the
    // pending record is removed rather than replaced.
    controller.resume(deviceID, signer, at(1'765'706'410));
    EXPECT_FALSE(controller.flags().custodianPaused);
    EXPECT_EQ(meta(PauseController::pendingStateChangeKey), std::nullopt);
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
}

TEST_F(PauseControllerTest, RecordsNameTheFirmPauseAroundACustodianPause) {
    // The firm pause is in force first, so the custodian's pause names it as the previous state.
    controller.setFirmPause(true, std::nullopt);
    controller.pause(deviceID, signer, at(1'765'706'405));
    JSONValue body = pendingBody();
    EXPECT_EQ(bodyMember(body, "state"), "paused_by_custodian");
    EXPECT_EQ(bodyMember(body, "previous_state"), "paused_by_firm");

    // The heartbeat delivered it: the server now knows the custodian paused.
    controller.reconcile(*controller.pendingStateChange());
    EXPECT_EQ(meta(PauseController::reportedCustodianPausedKey), "1");
    EXPECT_EQ(meta(PauseController::pendingStateChangeKey), std::nullopt);

    controller.resume(deviceID, signer, at(1'765'706'900));
    body = pendingBody();
    // The firm pause is still in force after the resume, so the new state is paused_by_firm, not
    // active.
    EXPECT_EQ(bodyMember(body, "state"), "paused_by_firm");
    EXPECT_EQ(bodyMember(body, "previous_state"), "paused_by_custodian");
    // A time with no milliseconds carries no fractional part.
    EXPECT_EQ(bodyMember(body, "changed_at"), "2025-12-14T10:08:20Z");
    EXPECT_EQ(serverVerdict(pendingText(), signer.publicKeyDER()), "canonical=True problems=0 signature=ok\n");

    // Pausing again before that resume was delivered: the server still has
    // "paused", so nothing is pending any more.
    controller.pause(deviceID, signer, at(1'765'707'000));
    // The new pause matches the reported state of 1, so the unsent resume is dropped and nothing
    // replaces it.
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
}

// A pause or resume while the signer is out of reach sets the flag alone;
// the record the server needs is signed once the signer is back, and none
// is signed for a state the server already has.
TEST_F(PauseControllerTest, AChangeMadeWithoutTheSignerIsSignedOnceItIsBack) {
    // Only the flag changes; no record is signed here.
    controller.setCustodianPausedUnsigned(true);
    EXPECT_TRUE(controller.flags().custodianPaused);
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
    // Returns true when it signs: the reported state is not paused, the flag is, and nothing is
    // pending.
    EXPECT_TRUE(controller.signUnreportedChange(deviceID, signer, at(1'765'706'405)));
    JSONValue body = pendingBody();
    EXPECT_EQ(bodyMember(body, "state"), "paused_by_custodian");
    EXPECT_EQ(bodyMember(body, "previous_state"), "active");
    EXPECT_EQ(serverVerdict(pendingText(), signer.publicKeyDER()), "canonical=True problems=0 signature=ok\n");
    // Pending already: nothing more to sign.
    const std::string text = pendingText();
    // A record is pending already, so it returns false and keeps the stored text.
    EXPECT_FALSE(controller.signUnreportedChange(deviceID, signer, at(1'765'706'500)));
    EXPECT_EQ(pendingText(), text);

    // Delivered; then resumed and paused again without the signer: the
    // server still has "paused", so nothing is pending or signed.
    controller.reconcile(*controller.pendingStateChange());
    controller.setCustodianPausedUnsigned(false);
    controller.setCustodianPausedUnsigned(true);
    // The flag ended where the reported state already is, so there is nothing to sign.
    EXPECT_FALSE(controller.signUnreportedChange(deviceID, signer, at(1'765'706'600)));
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);

    // A resume under a firm pause, without the signer.
    controller.setFirmPause(true, std::nullopt);
    controller.setCustodianPausedUnsigned(false);
    // The reported state is paused and the flag is now clear, so a record is signed, with the firm
    // pause as its new state.
    EXPECT_TRUE(controller.signUnreportedChange(deviceID, signer, at(1'765'706'900)));
    body = pendingBody();
    EXPECT_EQ(bodyMember(body, "state"), "paused_by_firm");
    EXPECT_EQ(bodyMember(body, "previous_state"), "paused_by_custodian");
}

TEST_F(PauseControllerTest, ReconcileKeepsARecordMadeWhileTheHeartbeatWasInFlight) {
    controller.pause(deviceID, signer, at(1'765'706'405));
    const SignedObject sent = *controller.pendingStateChange();
    // Re-signing at a later time changes changed_at and with it the digest, as a record replaced
    // while the heartbeat carried the first one would.
    const auto newer = controller.resignPendingStateChange(signer, at(1'765'706'460, 999));
    ASSERT_TRUE(newer);
    ASSERT_NE(newer->digest, sent.digest);

    // The acknowledged record updates the reported state, but its digest differs from the pending
    // one, so the newer record stays pending.
    controller.reconcile(sent);
    EXPECT_EQ(meta(PauseController::reportedCustodianPausedKey), "1");
    EXPECT_EQ(controller.pendingStateChange(), newer);

    // A sent record without a text state changes nothing at all.
    SignedObject stateless = sent;
    // A number where the text state belongs; reconcile must then write nothing, which resetting
    // the reported state to 0 first makes visible.
    stateless.body.asObject().set("state", 7);
    test::setMetaRow(store->path(), PauseController::reportedCustodianPausedKey, "0");
    controller.reconcile(stateless);
    EXPECT_EQ(meta(PauseController::reportedCustodianPausedKey), "0");
    EXPECT_EQ(controller.pendingStateChange(), newer);

    // Now the digests match, so the pending record is cleared.
    controller.reconcile(*newer);
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
}

TEST_F(PauseControllerTest, ResigningChangesOnlyTheTimeToAWholeSecond) {
    // With nothing pending there is nothing to re-sign.
    EXPECT_EQ(controller.resignPendingStateChange(signer, at(1'765'706'405)), std::nullopt);

    controller.setFirmPause(true, std::nullopt);
    controller.pause(deviceID, signer, at(1'765'706'405, 250));
    const JSONValue before = pendingBody();
    // At 460.999 seconds the 999 milliseconds are cut off, not rounded up, giving second 460, 55
    // seconds after the first record's second 405.
    const auto resigned = controller.resignPendingStateChange(signer, at(1'765'706'460, 999));
    ASSERT_TRUE(resigned);
    EXPECT_EQ(controller.pendingStateChange(), resigned);
    for (const char* name : {"spec", "kind", "device_id", "state", "previous_state"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bodyMember(resigned->body, name), bodyMember(before, name));
    }
    EXPECT_EQ(bodyMember(before, "changed_at"), "2025-12-14T10:00:05.25Z");
    EXPECT_EQ(bodyMember(resigned->body, "changed_at"), "2025-12-14T10:01:00Z");
    EXPECT_EQ(serverVerdict(pendingText(), signer.publicKeyDER()), "canonical=True problems=0 signature=ok\n");

    // Times before 1970 round down as well.
    const auto early = controller.resignPendingStateChange(signer, at(-1, 500));
    ASSERT_TRUE(early);
    EXPECT_EQ(bodyMember(early->body, "changed_at"), "1969-12-31T23:59:59Z");

    // A record without a text previous_state is left as it is.
    const std::string broken =
        R"({"body":{"device_id":"d","state":"active","previous_state":null},"digest":"x","envelope":{}})";
    // previous_state is null here, so re-signing returns nothing and the stored text stays as
    // written.
    test::setMetaRow(store->path(), PauseController::pendingStateChangeKey, broken);
    EXPECT_EQ(controller.resignPendingStateChange(signer, at(1'765'706'460)), std::nullopt);
    EXPECT_EQ(pendingText(), broken);
}

TEST_F(PauseControllerTest, DamagedPendingTextsAndAClosedStore) {
    // A digest that is not text makes the record read as absent, without an error.
    test::setMetaRow(store->path(), PauseController::pendingStateChangeKey, R"({"body":{},"digest":7,"envelope":{}})");
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
    test::setMetaRow(store->path(), PauseController::pendingStateChangeKey, "[]");
    EXPECT_EQ(controller.pendingStateChange(), std::nullopt);
    // These texts fail to parse at all, so the read throws JCSError instead of returning nothing:
    // invalid JSON, a fractional number and the empty text.
    for (const char* text : {"{not json", R"({"body":1.5,"digest":"d","envelope":{}})", ""}) {
        SCOPED_TRACE(text);
        test::setMetaRow(store->path(), PauseController::pendingStateChangeKey, std::string(text));
        EXPECT_THROW(controller.pendingStateChange(), JCSError);
    }

    // After close, every read and write through the controller raises SQLiteError.
    store->close();
    try {
        controller.flags();
        FAIL() << "flags read after close";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 21);
    }
    EXPECT_THROW(controller.setFirmPause(true, std::nullopt), SQLiteError);
}

}  // namespace
}  // namespace orvo
