// The Mail source over a Mail folder made by Python: .emlx and .partial.emlx
// files with plistlib trailers (XML and binary), an Envelope Index made by
// sqlite3, attachments stored apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/MailSource.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

const char* const makeMail = R"PY(
import plistlib, sqlite3, sys, os
mail = sys.argv[1]
def emlx(path, msg, trailer, fmt=plistlib.FMT_XML, extra=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tail = plistlib.dumps(trailer, fmt=fmt) if trailer is not None else b''
    open(path, 'wb').write(b'%d\n' % (len(msg) + extra) + msg + tail)
box = mail + '/V10/ABC/INBOX.mbox/Data/Messages'
emlx(box + '/10.emlx', b'From: "Doe, Jane" <jane@example.com>\r\nTo: a@x, b@x\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n  again\r\nDate: Tue, 4 Jun 2024 23:30:00 -0200 (PDT)\r\nMessage-ID: <m10@x>\r\n\r\nbody\r\n',
     {'date-received': 1700000000, 'flags': 8590195713, 'subject': 'x'})
emlx(box + '/2.emlx', b'Subject: no date\n\nbody\n', {'date-received': 1700000000}, plistlib.FMT_BINARY)
emlx(box + '/7.partial.emlx', b'Subject: partial\n\nbody\n', {'flags': 1})
emlx(box + '/9.emlx', b'Subject: bad\n\n', None, extra=10)
emlx(box + '/8.emlx', b'Subject: exact\n\n', None)
emlx(box + '/Attachments/5.emlx', b'Subject: hidden\n\n', {})
att = mail + '/V10/ABC/INBOX.mbox/Data/Attachments/7'
os.makedirs(att + '/2', exist_ok=True)
open(att + '/2/b.txt', 'w').write('second')
open(att + '/1.pdf', 'w').write('%PDF-1.4 first')
os.makedirs(mail + '/V10/MailData', exist_ok=True)
emlx(mail + '/V10/MailData/x.emlx', b'Subject: index\n\n', {})
db = sqlite3.connect(mail + '/V10/MailData/Envelope Index')
db.execute('CREATE TABLE messages (ROWID INTEGER PRIMARY KEY)'); db.commit(); db.close()
emlx(mail + '/V2/Mailboxes/Sent.mbox/1.emlx', b'Subject: old\nDate: 1 Jan 2020 00:00:00 +0000\n\nx\n', {})
for name in ['V', 'V10a', 'v3']:
    emlx(mail + '/' + name + '/m/1.emlx', b'Subject: ignored\n\n', {})
)PY";

struct MailHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path mail = home / "Library/Mail";
    fs::path staging = dir / "staging";
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    SourceContext context() const {
        return test::diskSourceContext(home, staging, [n = counter] { return "id-" + std::to_string(100 + ++*n); });
    }
};

std::string locatorTail(const ManifestEntry& e, const fs::path& mail) {
    return e.source.kind + ":" + e.locator.substr(mail.string().size() + 1);
}

TEST(MailSourceOnDisk, MessagesSnapshotAndAttachmentsInOrder) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    MailHome h;
    ASSERT_EQ(test::runProcess({test::python3(), "-c", makeMail, h.mail.string()}).exitCode, 0);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});

    std::vector<std::string> order;
    for (const ManifestEntry& e : out.entries) order.push_back(locatorTail(e, h.mail));
    const std::string box = "V10/ABC/INBOX.mbox/Data/";
    EXPECT_EQ(order, (std::vector<std::string>{
                         "cache:V10/MailData/Envelope Index",
                         "cache:" + box + "Messages/9.emlx",
                         "mail:" + box + "Messages/8.emlx", "cache:" + box + "Messages/8.emlx",
                         "mail:" + box + "Messages/7.partial.emlx", "cache:" + box + "Messages/7.partial.emlx",
                         "file:" + box + "Attachments/7/1.pdf", "file:" + box + "Attachments/7/2/b.txt",
                         "mail:" + box + "Messages/2.emlx", "cache:" + box + "Messages/2.emlx",
                         "mail:" + box + "Messages/10.emlx", "cache:" + box + "Messages/10.emlx",
                         "mail:V2/Mailboxes/Sent.mbox/1.emlx", "cache:V2/Mailboxes/Sent.mbox/1.emlx",
                     }));
    ASSERT_EQ(out.entries.size(), 14u);

    const ManifestEntry& m10 = out.entries[10];
    EXPECT_EQ(m10.providerIds, (ManifestEntry::ProviderIds{{"message_id", "<m10@x>"}}));
    EXPECT_EQ(m10.mime, std::optional<std::string>("message/rfc822"));
    EXPECT_EQ(m10.tier, Tier::T1);
    const std::string staged = out.contentRefs.at(m10.entryId);
    EXPECT_EQ(staged, h.staging.string() + "/mail/rfc822/" + m10.entryId + ".eml");
    const std::string bytes = test::readFile(staged);
    EXPECT_EQ(bytes.substr(0, 6), "From: ");
    EXPECT_EQ(bytes.substr(bytes.size() - 6), "body\r\n");
    EXPECT_EQ(m10.sha256, CollectorDigest::sha256Hex(bytes));
    EXPECT_EQ(m10.size, static_cast<std::int64_t>(bytes.size()));
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const JSONObject& r = m10.record->asObject();
    EXPECT_EQ(*r.find("from"), JSONValue(JSONValue::Array{JSONValue("jane@example.com")}));
    EXPECT_EQ(*r.find("to"), JSONValue(JSONValue::Array{JSONValue("a@x"), JSONValue("b@x")}));
    EXPECT_EQ(*r.find("cc"), JSONValue(JSONValue::Array{}));
    EXPECT_EQ(*r.find("subject"), JSONValue("Grüße again"));
    EXPECT_EQ(*r.find("date_header"), JSONValue("Tue, 4 Jun 2024 23:30:00 -0200 (PDT)"));
    EXPECT_EQ(*r.find("emlx_flags"), JSONValue(std::int64_t{8590195713}));
    EXPECT_EQ(*r.find("emlx_prefix_stripped"), JSONValue(true));
    EXPECT_EQ(m10.times->source, "provider");
    EXPECT_EQ(m10.times->values.at("sent"), "2024-06-05T01:30:00Z");
    EXPECT_EQ(m10.times->values.at("received"), "2023-11-14T22:13:20Z");

    const ManifestEntry& cache10 = out.entries[11];
    EXPECT_EQ(cache10.tier, Tier::T3);
    EXPECT_TRUE(cache10.sha256);
    EXPECT_FALSE(cache10.record);
    EXPECT_FALSE(out.contentRefs.count(cache10.entryId));

    EXPECT_FALSE(out.entries[8].providerIds);
    EXPECT_FALSE(out.entries[8].times->values.count("sent"));
    EXPECT_EQ(out.entries[8].times->values.at("received"), "2023-11-14T22:13:20Z");
    // A count past the end of the file is malformed; one that reaches it
    // exactly is a message with an empty trailer.
    EXPECT_EQ(out.entries[1].record, JSONValue(JSONObject{{"emlx_malformed", JSONValue(true)}}));
    EXPECT_TRUE(out.entries[1].sha256);
    EXPECT_EQ(out.entries[2].size, std::optional<std::int64_t>(16));

    const ManifestEntry& partial = out.entries[4];
    EXPECT_EQ(*partial.record->asObject().find("emlx_partial"), JSONValue(true));
    for (std::size_t i : {6u, 7u}) {
        EXPECT_EQ(out.entries[i].parentEntryId, std::optional<std::string>(partial.entryId));
        EXPECT_EQ(out.entries[i].source.provider, "apple_mail");
        EXPECT_EQ(out.contentRefs.at(out.entries[i].entryId), out.entries[i].locator);
        EXPECT_FALSE(out.entries[i].record);
    }
    EXPECT_TRUE(out.contentRefs.count(out.entries[0].entryId));
}

TEST(MailSourceOnDisk, DayWindowAndMissingFolder) {
    ORVO_REQUIRE_PEER(test::commandExists(test::python3()), "python3 missing");
    MailHome h;
    ASSERT_EQ(test::runProcess({test::python3(), "-c", makeMail, h.mail.string()}).exitCode, 0);
    struct Case {
        std::optional<std::string> start, end;
        std::vector<std::string> mails;  // message file names collected
    };
    const std::vector<Case> cases{
        {"2024-06-05", std::nullopt, {"8.emlx", "7.partial.emlx", "10.emlx"}},
        {std::nullopt, "2024-06-04", {"8.emlx", "7.partial.emlx", "2.emlx", "1.emlx"}},
        {"2023-11-14", "2023-11-14", {"8.emlx", "7.partial.emlx", "2.emlx"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(h.staging);
        SourceContext context = h.context();
        context.dateStart = c.start;
        context.dateEnd = c.end;
        const SourceOutput out = MailSource{context}.collect();
        std::vector<std::string> mails;
        for (const ManifestEntry& e : out.entries)
            if (e.source.kind == "mail") mails.push_back(fs::path(e.locator).filename().string());
        EXPECT_EQ(mails, c.mails) << c.start.value_or("-") << " " << c.end.value_or("-");
        // Only the collected messages stay staged.
        std::size_t staged = 0;
        for ([[maybe_unused]] const auto& f : fs::directory_iterator(h.staging / "mail/rfc822")) ++staged;
        EXPECT_EQ(staged, c.mails.size());
    }

    MailHome empty;
    EXPECT_EQ(MailSource{empty.context()}.collect(), SourceOutput{});
}

TEST(MailSourceOnDisk, UnlistableMailFolderIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    MailHome h;
    fs::create_directories(h.mail);
    fs::permissions(h.mail, fs::perms::none);
    const SourceOutput out = MailSource{h.context()}.collect();
    fs::permissions(h.mail, fs::perms::owner_all);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].locator, h.mail.string());
    EXPECT_EQ(out.entries[0].record, JSONValue(JSONObject{{"error", JSONValue("EACCES")}}));
    EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
}

}  // namespace
}  // namespace orvo
