/*
 * Tests how IndexFeeder turns a manifest entry, plus an optional path to its readable content,
 * into an index item or into nothing. It covers the title, text, time and parties chosen for each
 * kind of entry, and how parseParty splits a sender or recipient string. It also drives
 * OnDeviceIndex::ingest with the feeder over whole batches. The entry helper fixes size, hash and
 * tier, so each test varies only kind, provider, locator, record, flags, observation and times.
 */
#include "OrvoCollectorAgent/Index/IndexFeeder.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Index/OCRAdapter.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Party = OnDeviceIndex::Party;

ManifestEntry entry(std::string id, std::string kind, std::string provider, std::string locator,
                    std::optional<JSONValue> record = std::nullopt, std::vector<EntryFlag> flags = {},
                    std::string observation = "present", std::map<std::string, std::string> times = {}) {
    // An empty map gives the entry no times at all, rather than an empty provider set.
    std::optional<EntryTimes> t;
    if (!times.empty()) t = EntryTimes{"provider", std::move(times)};
    return ManifestEntry({.entryId = std::move(id),
                          .observation = std::move(observation),
                          .source = {std::move(kind), std::move(provider)},
                          .locator = std::move(locator),
                          .size = 5,
                          .sha256 = std::string(64, 'a'),
                          .tier = Tier::T1,
                          .times = std::move(t),
                          .record = std::move(record),
                          .flags = std::move(flags)});
}

JSONValue object(std::initializer_list<JSONObject::Member> members) { return JSONValue(JSONObject(members)); }

// Yields only blanks, so the photo test shows that text with nothing in it falls back to the
// title.
class NothingRecognised : public OCRAdapter {
public:
    std::string recognizeText(const std::string&) const override { return "  "; }
};

class IndexFeederTest : public ::testing::Test {
protected:
    test::TempDir dir;
    IndexFeeder feeder;
    std::string write(const std::string& name, const std::string& content) {
        test::writeFile(dir / name, content);
        return (dir / name).string();
    }
};

// A kind of cache, an observation of error, or any one of the five flags below is refused. The
// derived flag still passes.
TEST_F(IndexFeederTest, WhatIsNotIndexed) {
    const std::string path = write("a.txt", "text");
    EXPECT_FALSE(feeder.item(entry("1", "cache", "fs", path), std::nullopt));
    EXPECT_FALSE(feeder.item(entry("1", "file", "fs", path, std::nullopt, {}, "error"), std::nullopt));
    for (EntryFlag flag : {EntryFlag::dataless, EntryFlag::unstable, EntryFlag::refused, EntryFlag::oversize,
                           EntryFlag::symlink})
        EXPECT_FALSE(feeder.item(entry("1", "file", "fs", path, std::nullopt, {flag}), std::nullopt));
    EXPECT_TRUE(feeder.item(entry("1", "file", "fs", path, std::nullopt, {EntryFlag::derived}), std::nullopt));
    // A relative locator is refused when no content path is given, and accepted once one is.
    EXPECT_FALSE(feeder.item(entry("1", "file", "fs", "relative/a.txt"), std::nullopt));
    EXPECT_TRUE(feeder.item(entry("1", "file", "fs", "relative/a.txt"), path));
    // A message without text has no title either.
    EXPECT_FALSE(feeder.item(entry("1", "message", "imessage", "message:1"), write("m.json", "{\"text\":null}")));
    EXPECT_FALSE(feeder.item(entry("1", "mail", "apple_mail", "/nowhere.emlx"), std::nullopt));
}

TEST_F(IndexFeederTest, TextTitleAndTimeByKind) {
    const std::string photoPath = write("IMG_1.HEIC", "not an image");
    NothingRecognised ocr;
    IndexFeeder withOCR(&ocr);
    // The record's original_filename becomes both title and text, because the blank OCR result is
    // not used. A birthtime does not stand in when the captured time is unavailable, so there is
    // no primary time.
    auto photo = withOCR.item(entry("p", "photo", "photokit", "photo:abc", object({{"original_filename", "IMG_1.HEIC"}}),
                                    {}, "present", {{"captured", "unavailable"}, {"birthtime", "2024-01-01T00:00:00Z"}}),
                              photoPath);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->title, "IMG_1.HEIC");
    EXPECT_EQ(photo->text, "IMG_1.HEIC");
    EXPECT_FALSE(photo->primaryTime);
    EXPECT_EQ(photo->key, "photo:abc");
    EXPECT_EQ(photo->entryID, "p");
    EXPECT_EQ(photo->size, 5);

    // With its body file missing, a mail is still indexed by its subject, and its received time
    // becomes the primary time.
    auto mailNoBody = feeder.item(entry("m", "mail", "apple_mail", "/Mail/1.emlx", object({{"subject", "Budget"}}), {},
                                        "present", {{"received", "2024-02-02T00:00:00Z"}}),
                                  (dir / "missing.eml").string());
    ASSERT_TRUE(mailNoBody);
    EXPECT_EQ(mailNoBody->text, "Budget");
    EXPECT_EQ(mailNoBody->primaryTime, "2024-02-02T00:00:00Z");
    // A sent time marked unavailable leaves the mail with no primary time, even though a received
    // time is present.
    auto sentUnavailable = feeder.item(entry("m", "mail", "apple_mail", "/Mail/1.emlx", object({{"subject", "S"}}), {},
                                             "present", {{"sent", "unavailable"}, {"received", "2024-02-02T00:00:00Z"}}),
                                       std::nullopt);
    ASSERT_TRUE(sentUnavailable);
    EXPECT_FALSE(sentUnavailable->primaryTime);

    // A note flagged derived is still indexed. Its HTML goes through the tag stripping, so each
    // div gives a line and the reference resolves. Its title comes from the record's name.
    auto note = feeder.item(entry("n", "note", "notes", "note:1", object({{"name", "Groceries"}}), {EntryFlag::derived}),
                            write("n.html", "<div>milk</div><div>eggs &amp; ham</div>"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "milk\neggs & ham");
    EXPECT_EQ(note->title, "Groceries");

    // A contact's card text is kept byte for byte, leading blanks and CRLF included, and its title
    // comes from fn.
    auto contact = feeder.item(entry("c", "contact", "contacts", "contact:1", object({{"fn", "Ana"}})),
                               write("c.vcf", "  BEGIN:VCARD\r\n"));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->text, "  BEGIN:VCARD\r\n");  // used as read
    EXPECT_EQ(contact->title, "Ana");

    // The title comes from transfer_name rather than from the locator's last part. The text is
    // read from the staged copy, and mtime gives the primary time.
    auto file = feeder.item(entry("f", "file", "fs", "/home/a/doc.txt", object({{"transfer_name", "renamed.txt"}}), {},
                                  "present", {{"mtime", "2023-05-05T05:05:05Z"}}),
                            write("staged-copy", "file body"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->title, "renamed.txt");
    EXPECT_EQ(file->text, "file body");
    EXPECT_EQ(file->primaryTime, "2023-05-05T05:05:05Z");
}

TEST_F(IndexFeederTest, PartiesOfMailAndMessages) {
    // An address needs an "@"; text with none is a name. Brackets out of order ("> ... <") are not
    // split, so the whole trimmed string is kept as one address or one name.
    const std::vector<std::pair<std::string, Party>> parties = {
        {"\"Ana Lopez\" <Ana@Example.com>", Party{"Ana@Example.com", "Ana Lopez"}},
        {" <x@y.z>", Party{"x@y.z", std::nullopt}},
        {"\t bob@corp.io  ", Party{"bob@corp.io", std::nullopt}},
        {"Just A Name", Party{std::nullopt, "Just A Name"}},
        {"odd > order < x@y", Party{"odd > order < x@y", std::nullopt}},
        {"name > only", Party{std::nullopt, "name > only"}},
    };
    for (const auto& [text, party] : parties) EXPECT_EQ(IndexFeeder::parseParty(text), party) << text;

    // The non-string 7 in "from" is skipped. The cc list is merged into the to parties after the
    // to entries, and "C" has no "@", so it stays a name.
    const JSONValue record = object({{"subject", "Hi"},
                                     {"from", JSONValue::array({"A <a@x.io>", 7})},
                                     {"to", JSONValue::array({"b@x.io"})},
                                     {"cc", JSONValue::array({"C"})}});
    auto mail = feeder.item(entry("m", "mail", "apple_mail", "/m.emlx", record), write("m.eml", "body"));
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->from, (std::vector<Party>{{"a@x.io", "A"}}));
    EXPECT_EQ(mail->to, (std::vector<Party>{{"b@x.io", std::nullopt}, {std::nullopt, "C"}}));

    // Only the JSON row's text field becomes the item's text; other keys are ignored. A message
    // gets no title.
    const std::string row = write("row.json", "{\"text\":\"see you at 5\",\"other\":1}");
    // With is_from_me set to true, the handle goes to the recipients as a name, since it has no
    // "@", and the sender list is empty.
    auto sent = feeder.item(entry("r", "message", "imessage", "message:1",
                                  object({{"handle", "+15551234"}, {"is_from_me", true}})),
                            row);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, "see you at 5");
    EXPECT_FALSE(sent->title);
    EXPECT_EQ(sent->to, (std::vector<Party>{{std::nullopt, "+15551234"}}));
    EXPECT_TRUE(sent->from.empty());
    // The integer 1 is not taken as true here: the handle lands in the sender list.
    auto received = feeder.item(entry("r", "message", "imessage", "message:2",
                                      object({{"handle", "ana@me.com"}, {"is_from_me", 1}})),
                                row);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->from, (std::vector<Party>{{"ana@me.com", std::nullopt}}));
}

TEST_F(IndexFeederTest, IngestWritesRemovesAndSurvivesAFailedEntry) {
    OnDeviceIndex index((dir / "index.sqlite").string(), std::nullopt);
    const std::string a = write("a.txt", "alpha words"), b = write("b.txt", "beta words");
    std::vector<ManifestEntry> batch = {
        entry("1", "file", "fs", a),
        entry("2", "file", "fs", "/elsewhere/b.txt"),
        entry("3", "cache", "fs", a),
        entry("4", "file", "fs", "relative"),
    };
    // Entry 1 is read at its own path and entry 2 through its content path. The cache entry and
    // the relative locator with no path are skipped, so two are written.
    EXPECT_EQ(index.ingest(batch, {{"2", b}}, feeder), 2);
    EXPECT_EQ(index.count(), 2);
    EXPECT_TRUE(index.freshAsOf());

    // A later, unindexable observation of a locator leaves its item alone; a
    // removal removes it whatever its kind and flags, and is not counted.
    EXPECT_EQ(index.ingest({entry("1", "file", "fs", a, std::nullopt, {EntryFlag::oversize}),
                            entry("9", "cache", "fs", "/elsewhere/b.txt", std::nullopt, {EntryFlag::symlink}, "removed"),
                            entry("8", "file", "fs", "/never/indexed", std::nullopt, {}, "removed")},
                           {}, feeder),
              0);
    // Only alpha's item is left. Entry 1, seen again as oversize, keeps its earlier item. The
    // removal of the never-indexed locator changes nothing, and the removal of b takes its item
    // away despite the cache kind and symlink flag.
    EXPECT_EQ(index.search("words", 10, false).hits.size(), 1u);
    EXPECT_EQ(index.search("alpha", 10, false).hits.at(0).key, a);

    // One entry whose write fails: the others are still written.
    index.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.key LIKE '%refused%' "
                    "BEGIN SELECT RAISE(ABORT, 'no'); END");
    const std::string c = write("refused.txt", "gamma"), d = write("d.txt", "delta");
    // The refused entry is not counted and leaves no item, while d is written in the same call.
    EXPECT_EQ(index.ingest({entry("5", "file", "fs", c), entry("6", "file", "fs", d)}, {}, feeder), 1);
    EXPECT_TRUE(index.search("gamma", 10, false).hits.empty());
    EXPECT_EQ(index.search("delta", 10, false).hits.size(), 1u);
}

}  // namespace
}  // namespace orvo
