// The request bodies as the reference server's own shape checks see them: an
// independent reading of what the writers must produce.
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/EnrollmentBodies.h"
#include "OrvoCollectorKit/Wire/FreezeBodies.h"
#include "OrvoCollectorKit/Wire/HeartbeatBodies.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/ScopeBodies.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "OrvoCollectorKit/Wire/UploadBodies.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

// One "check-name<TAB>canonical body" line per body; python prints one line of
// problems per body ("ok" when there are none).
std::vector<std::string> serverProblems(const std::vector<std::pair<std::string, JSONValue>>& bodies) {
    // Each body becomes one line: the check name, a tab, then canonical JSON. JSON strings cannot
    // hold a raw newline and canonical form adds no whitespace, so there is exactly one line per
    // body.
    std::string input;
    for (const auto& [check, body] : bodies) input += check + "\t" + JCS::canonicalString(body) + "\n";
    // The script imports records from tests/server under the source tree and calls check_<name> on
    // each parsed body. It prints the name followed by ok, or by the repr of the problems found.
    std::string out = test::python(
        "import sys, json\n"
        "sys.path.insert(0, '" + (test::sourceDir() / "tests" / "server").string() + "')\n"
        "import records\n"
        "for line in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
        "    name, text = line.split('\\t', 1)\n"
        "    problems = getattr(records, 'check_' + name)(json.loads(text))\n"
        "    print(name + ': ' + ('ok' if not problems else repr(problems)))\n",
        input);
    // Splits the output on newlines. A trailing newline adds no empty line, because start then
    // moves past it to the end.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Builds a manifest entry whose id comes from a fixed millisecond plus the ordinal, with a
// non-ASCII locator. Callers vary only the xattrs, flags and digest.
ManifestEntry entry(std::int64_t ordinal, std::vector<EntryXattr> xattrs, std::vector<EntryFlag> flags,
                    std::optional<std::string> sha) {
    return ManifestEntry({.ordinal = ordinal,
                          .entryId = UUIDv7::generate(1700000000000ull + static_cast<std::uint64_t>(ordinal)),
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = "fs:/Users/ann/Documents/r\xC3\xA9sum\xC3\xA9.pdf",
                          .providerIds = ManifestEntry::ProviderIds{{"inode", "42"}},
                          .size = 5,
                          .sha256 = std::move(sha),
                          .mime = "application/pdf",
                          .tier = Tier::T2,
                          .times = EntryTimes{"stat", {{"mtime", "2024-01-02T03:04:05.5Z"}}},
                          .xattrs = std::move(xattrs),
                          .record = JSONValue(JSONObject{{"path", "/Users/ann/Documents"}}),
                          .flags = std::move(flags)});
}

// Builds one instance of each request body, including variants with and without optional members,
// and requires every Python shape check to report no problems.
TEST(WireRecordShapes, RequestBodiesPassTheServersChecks) {
    // This freshly generated key enrolls, and it also signs the pause change later embedded in the
    // heartbeat.
    auto signer = SoftwareP256Signer::generate();
    // Four xattrs, given out of name order, with values of 4, 5000, 0 and 1 bytes. One has a
    // non-ASCII name and one has a JSON third argument.
    std::vector<EntryXattr> xattrs = {
        EntryXattr("com.apple.quarantine", Bytes{'0', '0', '8', '1'}, std::nullopt),
        EntryXattr("\xC3\xA9tiquette", Bytes(5000, 7), std::nullopt),
        EntryXattr("Zeta", Bytes{}, JSONValue(JSONValue::Array{"https://example.com/a"})),
        EntryXattr("com.apple.metadata:kMDItemWhereFroms", Bytes{1}, std::nullopt),
    };
    // Entry 0 repeats the unstable flag, entry 1 has no digest, xattrs or flags, and entry 2
    // carries every flag in allEntryFlags.
    std::vector<ManifestEntry> entries = {
        entry(0, xattrs, {EntryFlag::unstable, EntryFlag::derived, EntryFlag::unstable}, std::string(64, 'a')),
        entry(1, {}, {}, std::nullopt),
        entry(2, {}, {allEntryFlags.begin(), allEntryFlags.end()}, std::string(64, 'b')),
    };
    // The base manifest has no previous digest or live query id. Its scope reference uses version
    // 3 and the same 64-character digest as the scope acknowledgement.
    ManifestBody manifest("walk", UUIDv7::generate(1700000000000ull), "dev-1",
                          Holding{"legal_hold", "case-1", std::nullopt, "subj"}, 1, std::nullopt,
                          WalkInfo{"walk-1", 0, false, "2024-01-02T03:04:05Z", std::nullopt},
                          ScopeRef{3, std::string(64, 'c')},
                          CollectorInfo{"orvo-collector-mac/0.2.0", "macos", "15.1", std::nullopt, "501"},
                          std::nullopt, entries);
    // This copy sets previousDigest and liveQueryId, so the optional chaining members are checked
    // as well.
    ManifestBody chained = manifest;
    chained.previousDigest = std::string(64, 'd');
    chained.liveQueryId = "lq-1";

    PauseStateBody pause("dev-1", "paused_by_custodian", "active", "2024-05-06T07:08:09.123Z");
    // The signature covers the pause body with the pauseState purpose, and the paused heartbeat
    // below carries it.
    auto change = CollectorSignature::sign(pause, SigningPurpose::pauseState, signer);

    // Each pair names the server check_ function to run. The two enroll bodies differ in which
    // optional members are present and in whole versus fractional seconds. The withheld entries
    // are given out of order and include a non-ASCII name.
    const std::vector<std::pair<std::string, JSONValue>> bodies = {
        {"enroll_body", EnrollBody("xzr_abc", signer, "macos", "15.1", "orvo-collector-mac/0.2.0", "Mac",
                                   "2024-05-06T07:08:09.123Z", std::nullopt, std::nullopt)
                            .toJSON()},
        {"enroll_body", EnrollBody("xzr_abc", signer, "macos", "15.1", "orvo-collector-mac/0.3.0", "Mac",
                                   "2024-05-06T07:08:09Z", "/Users/ann", "501")
                            .toJSON()},
        {"rotate_body", RotateBody("dev-1", SoftwareP256Signer::generate(), "2024-05-06T07:08:09Z").toJSON()},
        {"scope_ack_body", ScopeAckBody("dev-1", 3, std::string(64, 'c'), "2024-05-06T07:08:09.1Z").toJSON()},
        {"pause_state_body", pause.toJSON()},
        {"manifest_body", manifest.toJSON()},
        {"manifest_body", chained.toJSON()},
        {"freeze_body", FreezeRequestBody("dev-1", "walk-1", {manifest.manifestId}, std::nullopt,
                                          CollectorDigest::membersDigest({{"e", std::string(64, 'a')}}),
                                          {{"\xC3\xA9", WithheldEntry::Reason::unstable},
                                           {"z", WithheldEntry::Reason::transfer_failed},
                                           {"Z", WithheldEntry::Reason::source_changed_before_transfer}})
                            .toJSON()},
        {"begin_upload_body", BeginUploadBody().toJSON()},
        {"complete_body", CompleteBody{"s-1", std::nullopt}.toJSON()},
        {"complete_body", CompleteBody{"s-1", std::vector<CompletedPart>{{1, "e1"}}}.toJSON()},
        {"heartbeat_body", HeartbeatBody::paused("dev-1", "2024-05-06T07:08:09Z", "orvo-collector-mac/0.2.0", change)
                               .toJSON()},
        {"heartbeat_body",
         HeartbeatBody{.deviceId = "dev-1",
                       .sentAt = "2024-05-06T07:08:09Z",
                       .tool = "orvo-collector-mac/0.2.0",
                       .state = "active",
                       .activity = "idle",
                       .exclusionsVersion = "quintar-exclusions/1",
                       .queue = JSONValue(JSONObject{{"hashed", 1}}),
                       .permissions = std::map<std::string, std::string>{{"photos", "granted"}},
                       .counters = std::map<std::string, std::int64_t>{{"sleeps", 0}},
                       .commandAcks = std::vector<CommandAck>{CommandAck("c1", "done"), CommandAck("c2", "failed", "EIO")}}
             .toJSON()},
    };
    auto lines = serverProblems(bodies);
    // The lines must match the bodies one for one. Each line must be its check name followed by
    // ok, in the order the bodies were sent.
    ASSERT_EQ(lines.size(), bodies.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], bodies[i].first + ": ok");
}

}  // namespace
}  // namespace orvo
