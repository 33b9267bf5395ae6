// The manifest text written an entry at a time against the text of the JSON
// tree that CollectorSignature::sign and SignedObject::canonicalData make:
// the same bytes, digest and entries digest for entries of every shape.
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SignedManifestText.h"
#include "OrvoCollectorKit/Wire/SignedObject.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"

namespace orvo {
namespace {

// Builds a header-only manifest body whose optional previous digest and live query vary by caller.
// The device id holds a non-ASCII character and a quote, so it needs escaping. The sequence is
// 2^53 - 1, the largest value kept; the refusal test uses one more.
ManifestBody header(std::optional<std::string> previous, std::optional<std::string> liveQuery,
                    std::vector<ManifestEntry> entries = {}) {
    return ManifestBody("full", "0190a1b2-0000-7000-8000-000000000001", "dev-\xC3\xA9\"1",
                        Holding{"legal_hold", "case-9", std::nullopt, std::nullopt}, 9007199254740991,
                        std::move(previous), WalkInfo{"walk-1", 2, true, "2024-01-02T03:04:05Z", "2024-01-02T04:00:00Z"},
                        ScopeRef{3, std::string(64, 'c')},
                        CollectorInfo{"orvo-collector-linux/0.2.0", "linux", "6.1", "/home/ann", std::nullopt},
                        std::move(liveQuery), std::move(entries));
}

// A file entry with the common members set. Its ordinal 77 goes to the streaming writer unchanged,
// while the tree gets positional ordinals, and the texts must still match.
ManifestEntry plain(std::string id, std::string locator) {
    return ManifestEntry({.ordinal = 77,
                          .entryId = std::move(id),
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = std::move(locator),
                          .size = 3,
                          .sha256 = std::string(64, 'a'),
                          .tier = Tier::T1});
}

// Entries of every shape a walk makes: optional members absent and present,
// text that needs escapes, text beyond ASCII (and beyond the BMP), bytes that
// are not UTF-8, large integers within the safe range, nested records.
std::vector<ManifestEntry> shapes() {
    std::vector<ManifestEntry> out;
    out.push_back(plain("id-plain", "/home/ann/Documents/a.txt"));
    // An entry with only the required members plus two flags. Its ordinal of -5 is also replaced
    // by its position on both paths.
    out.push_back(ManifestEntry({.ordinal = -5,
                                 .entryId = "id-absent",
                                 .observation = "unreadable",
                                 .source = {"file", "fs"},
                                 .locator = "/home/ann/locked",
                                 .tier = Tier::T2,
                                 .flags = {EntryFlag::refused, EntryFlag::symlink}}));
    // Tab, quote, backslash, newline and the control bytes 0x01 and 0x1f all need JSON escapes.
    // The 0x7f byte sits just past the range JSON requires escaped.
    out.push_back(plain("id-escapes", std::string("/home/ann/tab\there \"quoted\" back\\slash\n\x01\x1f/") + "\x7f"));
    // Holds two-, three- and four-byte UTF-8 sequences plus U+FFFD, so both writers must encode
    // text beyond ASCII and beyond the BMP alike.
    out.push_back(plain("id-unicode", "/home/ann/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\x81 \xEF\xBF\xBD"));
    // These bytes are not UTF-8; only equality between the two writers is checked, so each must
    // treat them the same way.
    out.push_back(plain("id-not-utf8", "/home/ann/\xFF\xFE latin\xE9"));
    // Fills every optional member. It covers provider ids, the largest safe size, times with a
    // non-ASCII key, and an xattr carrying the most negative safe integer. The nested record holds
    // U+2028, null, booleans, 0 and -1 in an array, an empty key, an empty object and members out
    // of sorted order, so key sorting at every depth is exercised.
    ManifestEntry full({.ordinal = 3,
                        .entryId = "id-full",
                        .observation = "present",
                        .source = {"message", "apple_mail"},
                        .locator = "mbox:/home/ann/mbox#12",
                        .providerIds = ManifestEntryFields::ProviderIds{{"message_id", "<m1@example.com>"}, {"b", "z"}},
                        .size = 9007199254740991,
                        .sha256 = std::string(64, 'b'),
                        .mime = "message/rfc822",
                        .tier = Tier::T3,
                        .times = EntryTimes{"mail", {{"received", "2024-06-04T10:00:00Z"}, {"\xC3\xA9t\xC3\xA9", "x"}}},
                        .xattrs = {EntryXattr("user.z", "00", "AA==", JSONValue(-9007199254740991)),
                                   EntryXattr("com.apple.b", std::string(64, '0'), std::nullopt, std::nullopt)},
                        .parentEntryId = "id-plain",
                        .record = JSONValue(JSONObject{
                            {"subject", "Re: \"caf\xC3\xA9\" \\ report\u2028"},
                            {"to", JSONValue::Array{"bob@example.com", JSONValue(), true, false, 0, -1}},
                            {"nested", JSONObject{{"\xF0\x9F\x98\x80", JSONObject{{"b", 1}, {"a", JSONValue::Array{}}}},
                                                  {"\xEF\xBC\xA1", 2},
                                                  {"", JSONObject{}}}}}),
                        .flags = {EntryFlag::derived}});
    out.push_back(full);
    return out;
}

// The two texts and two digests each test compares.
struct Texts {
    std::string tree;
    std::string streamed;
    std::string treeDigest;
    std::string streamedDigest;
};

Texts bothWays(const ManifestBody& headerOnly, const std::vector<ManifestEntry>& entries,
               const CollectorSigner& signer) {
    std::vector<ManifestEntry> numbered = entries;
    // The tree path needs ordinals and the entries digest set before signing, which the streaming
    // writer works out while entries are added.
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].ordinal = static_cast<std::int64_t>(i);
    ManifestBody whole = headerOnly;
    whole.entriesSha256 = CollectorDigest::entriesDigest(numbered);
    whole.entries = numbered;
    // Both paths sign with the same fixed time, so their envelopes differ only where the signature
    // changes from one signing to the next.
    const SignedObject tree = CollectorSignature::sign(whole, SigningPurpose::manifest, signer, "2024-01-02T05:00:00Z");

    // The writer starts from the header alone and receives each entry in turn; finish signs and
    // returns the text, kept in blocks, with its digest.
    SignedManifestWriter writer(headerOnly);
    for (const auto& entry : entries) writer.add(entry);
    auto streamed = writer.finish(SigningPurpose::manifest, signer, "2024-01-02T05:00:00Z");
    // The streamed text is joined from its blocks before it is compared with the tree's canonical
    // data.
    return {tree.canonicalData(), streamed.text.joined(), tree.digest, streamed.digest};
}

// The text up to the signature's value, which a fresh signature changes.
std::string unsignedPart(const std::string& text) { return text.substr(0, text.find("\"value\":")); }

TEST(SignedManifestWriter, WritesTheBytesOfTheTreeForEntriesOfEveryShape) {
    // A fresh key per test: only digests, the text before the signature value, and lengths are
    // compared byte for byte.
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    const std::vector<ManifestEntry> all = shapes();
    // The last case inserts four copies of the six shapes, 24 entries, so ordinals reach two
    // digits.
    const std::vector<std::pair<std::string, std::vector<ManifestEntry>>> cases = {
        {"no entries", {}},
        {"one plain entry", {all[0]}},
        {"every shape", all},
        {"every shape twice, ordinals past one digit", [&] {
             std::vector<ManifestEntry> many;
             for (int k = 0; k < 4; ++k) many.insert(many.end(), all.begin(), all.end());
             return many;
         }()},
    };
    // Absent and present previous digest times absent and present live query gives four headers,
    // each run with every case.
    for (const auto& previous : {std::optional<std::string>(), std::optional<std::string>(std::string(64, 'd'))})
        for (const auto& live : {std::optional<std::string>(), std::optional<std::string>("q-\xC3\xA9")})
            for (const auto& [name, entries] : cases) {
                SCOPED_TRACE(name);
                const Texts t = bothWays(header(previous, live), entries, signer);
                EXPECT_EQ(t.streamedDigest, t.treeDigest);
                // Compares the text up to the signature's "value" member, since a new signature
                // changes what follows.
                EXPECT_EQ(unsignedPart(t.streamed), unsignedPart(t.tree));
                EXPECT_EQ(t.streamed.size(), t.tree.size());
                // What the server checks: the body's digest and a valid signature over it.
                const auto parsed = SignedObject::parse(JCS::parse(t.streamed));
                ASSERT_TRUE(parsed.has_value());
                EXPECT_EQ(CollectorDigest::jsonDigest(parsed->body), t.streamedDigest);
                EXPECT_TRUE(parsed->verify(signer.publicKeyDER(), SigningPurpose::manifest));
                // Canonicalizing the streamed text leaves it unchanged, so the writer already
                // emits canonical form.
                EXPECT_EQ(JCS::canonicalize(t.streamed), t.streamed);
            }
}

TEST(SignedManifestWriter, TextsLongerThanABlockAreWrittenWhole) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    std::vector<ManifestEntry> entries;
    // About 3.5 blocks, with entries that straddle the blocks' ends.
    for (int i = 0; i < 9000; ++i)
        entries.push_back(plain("id-" + std::to_string(i), "/home/ann/" + std::string(300 + i % 97, 'x')));
    // Locators run from 300 to 396 characters as i % 97 varies, so entry boundaries fall at
    // shifting places within each block.
    const Texts t = bothWays(header(std::nullopt, std::nullopt), entries, signer);
    // Confirms the text really spans more than three blocks, so the block joins are exercised.
    EXPECT_GT(t.tree.size(), 3 * TextBlocks::blockBytes);
    EXPECT_EQ(unsignedPart(t.streamed), unsignedPart(t.tree));
    EXPECT_EQ(t.streamedDigest, t.treeDigest);
}

TEST(SignedManifestWriter, RefusesWhatTheTreeRefuses) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    ManifestEntry unsafe = plain("id-big", "/a");
    unsafe.size = 9007199254740992;  // beyond 2^53 - 1
    ManifestEntry deep = plain("id-deep", "/b");
    JSONValue nested = JSONValue(0);
    for (int k = 0; k < 253; ++k) nested = JSONValue(JSONValue::Array{nested});
    deep.record = nested;  // within the bound alone, beyond it inside a body
    for (const auto& bad : {unsafe, deep}) {
        SCOPED_TRACE(bad.entryId);
        ManifestBody whole = header(std::nullopt, std::nullopt, {bad});
        // The tree signer and the streaming writer refuse with the same JCSError. The writer
        // throws from add, before finish, so a bad entry is refused as soon as it arrives.
        EXPECT_THROW(CollectorSignature::sign(whole, SigningPurpose::manifest, signer), JCSError);
        SignedManifestWriter writer(header(std::nullopt, std::nullopt));
        EXPECT_THROW(writer.add(bad), JCSError);
    }
    ManifestBody unsafeHeader = header(std::nullopt, std::nullopt);
    unsafeHeader.sequence = 9007199254740992;
    // The header is checked when the writer is built: a sequence one past 2^53 - 1 throws from the
    // constructor.
    EXPECT_THROW((void)SignedManifestWriter(unsafeHeader), JCSError);
}

TEST(SignedManifestOutline, ReadsTheDigestDeviceAndEntryIDsOfAKeptText) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    const std::vector<ManifestEntry> entries = shapes();
    const Texts t = bothWays(header(std::string(64, 'd'), std::nullopt), entries, signer);
    // read recovers the digest, the device id unescaped back to its raw bytes, and the entry ids
    // in their written order.
    const auto outline = SignedManifestOutline::read(t.streamed);
    EXPECT_EQ(outline.digest, t.treeDigest);
    EXPECT_EQ(outline.deviceID, "dev-\xC3\xA9\"1");
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.entryId);
    EXPECT_EQ(outline.entryIDs, ids);
    // With whitespace between the tokens, as a strict reader takes it.
    const std::string spaced = " { \"envelope\" : " + JCS::canonicalString(*JCS::parse(t.streamed).member("envelope")) +
                               " ,\n\"digest\":\"" + t.treeDigest + "\" , \"body\" : {\"entries\" : [ ] ,\"device_id\":\"x\"} } ";
    // The spaced text puts envelope before digest and entries before device_id, with whitespace
    // between tokens, so read must not rely on canonical order or spacing.
    const auto other = SignedManifestOutline::read(spaced);
    EXPECT_EQ(other.deviceID, "x");
    EXPECT_TRUE(other.entryIDs.empty());
}

// Whether a kept text reads back through its JSON tree, as the queue's kept
// parts were read before: a signed object whose body has a text device id and
// an entries list whose every entry reads.
bool treeReads(const std::string& text) {
    // Reads the way the queue's kept parts were read: a strict parse, a signed-object shape, a
    // text device id, an entries array, and every entry read. Any exception counts as a refusal.
    try {
        const auto signedBody = SignedObject::parse(JCS::parseText(text));
        if (!signedBody) return false;
        const JSONValue* device = signedBody->body.member("device_id");
        const JSONValue* list = signedBody->body.member("entries");
        if (!device || !device->isString() || !list || !list->isArray()) return false;
        // The result of fromJSON is dropped; only whether it throws matters.
        for (const auto& value : list->asArray()) ManifestEntry::fromJSON(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(SignedManifestOutline, RefusesTextsTheStrictReaderOrTheShapeRefuses) {
    const SoftwareP256Signer signer = SoftwareP256Signer::generate();
    // Uses the plain entry and the full entry. The edits below target members that first occur in
    // the plain entry, such as size, entry_id and xattrs.
    const Texts t = bothWays(header(std::nullopt, std::nullopt), {shapes()[0], shapes()[5]}, signer);
    const std::string& good = t.streamed;
    // Replaces only the first occurrence and reports a pattern that is not found. Without that
    // report, a change in the writer's output would leave the good text in place and make the case
    // meaningless.
    const auto replaced = [&](std::string_view what, std::string_view with) {
        std::string s = good;
        const auto at = s.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return s.replace(at, what.size(), with);
    };
    // Each case breaks the good text in one way, such as a duplicate key, a fraction, 2^53 where
    // the limit is 2^53 - 1, a lone surrogate or unbalanced brackets. Both the tree read and the
    // outline read must refuse it, so the outline is no more lenient.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"cut in the last member", good.substr(0, good.size() - 2)},
        {"trailing content", good + "{}"},
        {"a second digest", replaced("\"digest\":", "\"digest\":\"x\",\"digest\":")},
        {"no envelope", replaced(",\"envelope\":", ",\"other\":")},
        {"a digest that is not text", replaced("\"digest\":\"", "\"digest\":[\"")},
        {"entries not a list", replaced("\"entries\":[", "\"entries\":{\"a\":[")},
        {"an entry that does not read", replaced("\"entry_id\":\"id-plain\"", "\"entry_id\":7")},
        {"a fraction in an entry", replaced("\"size\":3", "\"size\":3.5")},
        {"a number out of range", replaced("\"size\":3", "\"size\":9007199254740992")},
        {"a lone surrogate", replaced("\"observation\":\"present\"", "\"observation\":\"\\ud800\"")},
        {"unbalanced brackets", replaced("\"xattrs\":[]", "\"xattrs\":[}")},
        {"a body that is not an object", "{\"body\":[],\"digest\":\"d\",\"envelope\":{}}"},
        {"not an object", "[]"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(treeReads(text));
        EXPECT_ANY_THROW(SignedManifestOutline::read(text));
    }
    // The untouched text reads through the tree, so each refusal above comes from its edit alone.
    EXPECT_TRUE(treeReads(good));
}

TEST(TextBlocks, KeepsWhatIsAppendedInOrderAcrossBlocks) {
    TextBlocks blocks;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // (i * 7919) % 2000 spreads piece lengths between 1 and 2000, so appends start at many
        // offsets and often cross a block's end.
        const std::string piece(1 + (i * 7919) % 2000, static_cast<char>('a' + i % 26));
        blocks.append(piece);
        expected += piece;
    }
    EXPECT_EQ(blocks.size(), expected.size());
    EXPECT_EQ(blocks.joined(), expected);
    std::string fromPieces;
    // Every piece fits in one block, and the pieces concatenated in order equal joined().
    for (const auto piece : blocks.pieces()) {
        EXPECT_LE(piece.size(), TextBlocks::blockBytes);
        fromPieces += piece;
    }
    EXPECT_EQ(fromPieces, expected);
    // clear leaves no size and no pieces behind.
    blocks.clear();
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(blocks.pieces().empty());
}

}  // namespace
}  // namespace orvo
