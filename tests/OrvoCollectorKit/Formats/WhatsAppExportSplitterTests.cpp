#include "OrvoCollectorKit/Formats/WhatsAppExportSplitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

struct ZipItem {
    std::string name;
    std::string content;
    bool stored = false;
};

std::string hexOf(std::string_view s) {
    return CollectorDigest::hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Exports are written by Python's zipfile, an implementation independent of ours.
void makeZip(const fs::path& path, const std::vector<ZipItem>& items) {
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for line in sys.stdin.read().split():
        name, content, stored = line.split(':')
        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'), (2024, 3, 12, 9, 15, 2))
        info.compress_type = zipfile.ZIP_STORED if stored == '1' else zipfile.ZIP_DEFLATED
        z.writestr(info, bytes.fromhex(content))
)";
    std::string input;
    for (const auto& item : items) input += hexOf(item.name) + ":" + hexOf(item.content) + ":" + (item.stored ? "1" : "0") + "\n";
    const auto r = test::runProcess({"/usr/bin/python3", "-c", script, path.string()}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string sha256OfText(const std::string& text) { return test::runProcess({"sha256sum"}, text).out.substr(0, 64); }

std::string randomContent(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

const std::string kChat =
    "[12.03.24, 09:15:02] Messages and calls are end-to-end encrypted.\r\n"
    "[12.03.24, 09:15:02] Anna: Hello there\r\n"
    "[12.03.24, 09:16:10] Ben: \u200e<attached: IMG-0001.jpg>\r\n"
    "[13.03.24, 10:00:00] Anna: <attached: missing.pdf>\r\n";

const std::string kPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

class WhatsAppExportSplitterTest : public ::testing::Test {
protected:
    test::TempDir dir;
    int minted = 0;
    WhatsAppExportSplitter splitter{(dir / "staging").string(), limits(), [this] {
                                        char id[40];
                                        std::snprintf(id, sizeof id, "018f0000-0000-7000-8000-%012d", ++minted);
                                        return std::string(id);
                                    }};

    static CollectorLimits limits() {
        CollectorLimits l;
        l.maxManifestEntries = 1000;
        l.maxManifestBytes = 1 << 20;
        l.maxObjectBytes = 10 << 20;
        l.t1MaxBytes = 1 << 20;
        l.t2MaxBytes = 5 << 20;
        return l;
    }

    fs::path exportStaging(const WhatsAppExportSplitter::Output& out) const {
        return dir / "staging" / "whatsapp" / out.entries.at(0).entryId;
    }

    static const JSONValue& rec(const ManifestEntry& e, const char* key) {
        static const JSONValue missing = JSONValue::null();
        EXPECT_TRUE(e.record.has_value());
        const JSONValue* v = e.record ? e.record->member(key) : nullptr;
        EXPECT_NE(v, nullptr) << "no record key " << key << " in " << e.locator;
        return v ? *v : missing;
    }
    static bool hasKey(const ManifestEntry& e, const char* key) { return e.record && e.record->member(key) != nullptr; }

    static const ManifestEntry& byLocatorEnd(const WhatsAppExportSplitter::Output& out, const std::string& end) {
        for (const auto& e : out.entries)
            if (e.locator.ends_with("/" + end)) return e;
        throw std::runtime_error("no entry for " + end);
    }
};

TEST_F(WhatsAppExportSplitterTest, SplitsAnExportMadeByTheZipTool) {
    const fs::path src = dir / "src";
    const std::string image = randomContent(200000, 1), video = randomContent(50000, 2), doc = "%PDF-1.4 not really";
    test::writeFile(src / "_chat.txt", kChat);
    test::writeFile(src / "IMG-0001.jpg", image);
    test::writeFile(src / "VID-0002.mp4", video);
    test::writeFile(src / "docs" / "notes.pdf", doc);
    const fs::path zipPath = dir / "WhatsApp Chat - Anna.zip";
    ASSERT_EQ(test::runProcess({"zip", "-q", "-r", zipPath.string(), "."}, "", src).exitCode, 0);

    EntryTimes times{"fs", {{"modified", "2024-03-14T10:00:00Z"}}};
    const auto out = splitter.split(zipPath.string(), times);
    ASSERT_EQ(out.entries.size(), 5u);
    EXPECT_EQ(minted, 5);  // the export and four files; the folder takes none

    const auto& exp = out.entries[0];
    EXPECT_EQ(exp.source, (EntrySource{"cache", "whatsapp_export"}));
    EXPECT_EQ(exp.locator, "export:" + exp.entryId);
    EXPECT_EQ(exp.sha256, test::sha256sumOf(zipPath));
    EXPECT_EQ(exp.size, static_cast<std::int64_t>(fs::file_size(zipPath)));
    EXPECT_EQ(exp.mime, "application/zip");
    EXPECT_EQ(exp.tier, Tier::T3);
    EXPECT_EQ(exp.times, times);
    EXPECT_TRUE(exp.flags.empty());
    EXPECT_FALSE(exp.parentEntryId);
    EXPECT_EQ(rec(exp, "export_name"), JSONValue("WhatsApp Chat - Anna.zip"));
    EXPECT_EQ(rec(exp, "chat_text_found"), JSONValue(true));
    EXPECT_EQ(rec(exp, "members_excluded"), JSONValue(0));
    EXPECT_EQ(out.contentRefs.at(exp.entryId), zipPath.string());

    const auto& chat = out.entries[1];
    EXPECT_EQ(chat.locator, "export:" + exp.entryId + "/_chat.txt");
    EXPECT_EQ(chat.source, (EntrySource{"chat_export", "whatsapp_export"}));
    EXPECT_EQ(chat.mime, "text/plain");
    EXPECT_EQ(chat.tier, Tier::T1);
    EXPECT_EQ(chat.parentEntryId, exp.entryId);
    EXPECT_EQ(rec(chat, "chat_dialect"), JSONValue("ios"));
    EXPECT_EQ(rec(chat, "date_order"), JSONValue("dmy"));
    EXPECT_EQ(rec(chat, "participants"), JSONValue(JSONValue::Array{JSONValue("Anna"), JSONValue("Ben")}));
    EXPECT_EQ(rec(chat, "message_count"), JSONValue(3));
    EXPECT_EQ(rec(chat, "system_count"), JSONValue(1));
    EXPECT_EQ(rec(chat, "first_local"), JSONValue("12/03/24 09:15:02"));
    EXPECT_EQ(rec(chat, "last_local"), JSONValue("13/03/24 10:00:00"));
    EXPECT_EQ(rec(chat, "media_referenced"), JSONValue(2));
    EXPECT_EQ(rec(chat, "media_referenced_not_in_export"), JSONValue(JSONValue::Array{JSONValue("missing.pdf")}));
    EXPECT_EQ(rec(chat, "media_missing_count"), JSONValue(1));
    EXPECT_EQ(rec(chat, "timestamps"), JSONValue("local, zone not stated by the export"));
    EXPECT_TRUE(hasKey(chat, "zip_mtime_local"));

    const auto& img = byLocatorEnd(out, "IMG-0001.jpg");
    EXPECT_EQ(img.source, (EntrySource{"file", "whatsapp_export"}));
    EXPECT_EQ(img.mime, "image/jpeg");
    EXPECT_EQ(img.tier, Tier::T2);
    EXPECT_EQ(img.parentEntryId, chat.entryId);
    EXPECT_EQ(rec(img, "referenced_in_chat"), JSONValue(true));
    EXPECT_EQ(rec(img, "sender"), JSONValue("Ben"));
    EXPECT_EQ(rec(img, "sent_local"), JSONValue("12/03/24 09:16:10"));
    EXPECT_EQ(rec(chat, "media"), JSONValue(JSONObject{{"IMG-0001.jpg", JSONValue(*img.sha256)}}));

    const auto& vid = byLocatorEnd(out, "VID-0002.mp4");
    EXPECT_EQ(rec(vid, "referenced_in_chat"), JSONValue(false));
    EXPECT_FALSE(hasKey(vid, "sender"));
    EXPECT_EQ(vid.parentEntryId, chat.entryId);
    EXPECT_EQ(byLocatorEnd(out, "docs/notes.pdf").mime, "application/pdf");

    // Every member's content is staged under its entry id, never its archive path.
    const std::map<std::string, std::string> originals = {
        {"_chat.txt", kChat}, {"IMG-0001.jpg", image}, {"VID-0002.mp4", video}, {"docs/notes.pdf", doc}};
    EXPECT_EQ(out.contentRefs.size(), 5u);
    for (std::size_t i = 1; i < out.entries.size(); ++i) {
        const auto& e = out.entries[i];
        const std::string member = e.locator.substr(("export:" + exp.entryId + "/").size());
        SCOPED_TRACE(member);
        const fs::path staged = out.contentRefs.at(e.entryId);
        EXPECT_EQ(staged, exportStaging(out) / e.entryId);
        EXPECT_EQ(test::readFile(staged), originals.at(member));
        EXPECT_EQ(e.sha256, test::sha256sumOf(staged));
        EXPECT_EQ(e.size, static_cast<std::int64_t>(originals.at(member).size()));
        EXPECT_TRUE(e.flags.empty());
        struct stat st{};
        ASSERT_EQ(::stat(staged.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(WhatsAppExportSplitterTest, HardExclusionsAndPrivateKeysAreLeftOutAndCounted) {
    makeZip(dir / "x.zip", {
                               {"Library/Keychains/login.keychain-db", "keychain"},
                               {".ssh/id_rsa", "key"},
                               {"some/folder/wallet.dat", "coins"},
                               {"backup/Vault.KDBX", "passwords"},
                               {"notes.txt", kPrivateKey},
                               {"Users/bob/Documents/report.txt", "someone else's home is just a folder here"},
                               {"C:\\pagefile.sys", "swap"},
                               {"photo.jpg", "jpeg bytes"},
                           });
    const auto out = splitter.split((dir / "x.zip").string());
    EXPECT_EQ(rec(out.entries[0], "members_excluded"), JSONValue(6));
    EXPECT_EQ(rec(out.entries[0], "chat_text_found"), JSONValue(false));
    ASSERT_EQ(out.entries.size(), 3u);
    EXPECT_EQ(out.entries[1].locator, "export:" + out.entries[0].entryId + "/Users/bob/Documents/report.txt");
    EXPECT_EQ(out.entries[2].locator, "export:" + out.entries[0].entryId + "/photo.jpg");
    // Without a chat every member hangs from the export.
    EXPECT_EQ(out.entries[1].parentEntryId, out.entries[0].entryId);
    EXPECT_EQ(rec(out.entries[1], "referenced_in_chat"), JSONValue(false));
    // The private key's staged copy is gone; only the two kept members remain.
    std::size_t stagedFiles = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(exportStaging(out))) ++stagedFiles;
    EXPECT_EQ(stagedFiles, 2u);
    // Rule-excluded members mint no id; the private key did before it was read.
    EXPECT_EQ(minted, 1 + 3);

    struct Case {
        const char* path;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {"Library/Keychains/login.keychain-db", "X-KEYCHAIN"},
        {"a\\.SSH\\config", "X-PRIVKEY"},
        {"x/Library/Application Support/Quintar Collector/queue.sqlite", "X-SELF"},
        {"x/hiberfil.sys", "X-OS"},
        {"bitcoin/wallet.dat/inner", "X-WALLET"},
        {"c:/x/wallet.dat", "X-WALLET"},
        {"cert.P12", "X-PRIVKEY"},
        {"Users/bob/file.txt", std::nullopt},
        {"System/Library/kernel", std::nullopt},
        {"../escape.txt", "X-NORMALIZE"},
        {"chat/IMG-1.jpg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WhatsAppExportSplitter::memberExclusion(c.path), c.rule) << c.path;
    for (const auto& [id, patterns] : WhatsAppExportSplitter::memberRules()) {
        EXPECT_NE(id, "X-OTHERUSER");
        for (const auto& p : patterns) {
            ASSERT_GE(p.size(), 3u);
            EXPECT_EQ(p[0], "");
            EXPECT_EQ(p[1], "**");
        }
    }
    std::vector<std::string> ids;
    for (const auto& rule : WhatsAppExportSplitter::memberRules()) ids.push_back(rule.first);
    EXPECT_EQ(ids, (std::vector<std::string>{"X-SELF", "X-OS", "X-KEYCHAIN", "X-PWMGR", "X-WALLET", "X-PRIVKEY"}));
}

TEST_F(WhatsAppExportSplitterTest, PathErrorsOversizeAndCleanLocators) {
    const std::string longName(4200, 'n');
    makeZip(dir / "x.zip", {
                               {"../evil.txt", "climbs out"},
                               {longName + ".txt", "long"},
                               {"a//b/c.jpg", "cleaned"},
                               {"big.bin", std::string(3000, 'b')},
                           });
    splitter.limits.maxObjectBytes = 2000;
    const auto out = splitter.split((dir / "x.zip").string());
    ASSERT_EQ(out.entries.size(), 5u);
    const std::string prefix = "export:" + out.entries[0].entryId + "/";
    // The export itself is above the limit: flagged, hashed, referenced, still split.
    EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::oversize});
    EXPECT_TRUE(out.entries[0].sha256);
    EXPECT_TRUE(out.contentRefs.count(out.entries[0].entryId));

    for (std::size_t i : {1u, 2u}) {
        const auto& e = out.entries[i];
        const std::string original = i == 1 ? "../evil.txt" : longName + ".txt";
        EXPECT_EQ(e.locator, prefix + "#path-sha256:" + sha256OfText(original));
        EXPECT_EQ(rec(e, "error"), JSONValue("EPATH"));
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused});
        EXPECT_EQ(e.tier, Tier::T1);
        EXPECT_FALSE(e.mime);
        EXPECT_FALSE(e.sha256);
        EXPECT_EQ(e.size, i == 1 ? 10 : 4);
        EXPECT_FALSE(out.contentRefs.count(e.entryId));
    }
    EXPECT_EQ(out.entries[3].locator, prefix + "a/b/c.jpg");
    EXPECT_TRUE(out.entries[3].sha256);
    const auto& big = out.entries[4];
    EXPECT_EQ(big.flags, std::vector<EntryFlag>{EntryFlag::oversize});
    EXPECT_EQ(big.size, 3000);
    EXPECT_FALSE(big.sha256);
    EXPECT_FALSE(out.contentRefs.count(big.entryId));
    EXPECT_FALSE(fs::exists(exportStaging(out) / big.entryId));
}

TEST_F(WhatsAppExportSplitterTest, FailedExtractionsAreRefusedWithTheirCode) {
    const fs::path src = dir / "src";
    test::writeFile(src / "secret.jpg", "encrypted member");
    test::writeFile(src / "plain.jpg", randomContent(5000, 3));
    test::writeFile(src / "packed.txt", std::string(5000, 'p'));
    const fs::path zipPath = dir / "mixed.zip";
    ASSERT_EQ(test::runProcess({"zip", "-q", "-0", "-P", "pw", zipPath.string(), "secret.jpg"}, "", src).exitCode, 0);
    ASSERT_EQ(test::runProcess({"zip", "-q", "-0", zipPath.string(), "plain.jpg"}, "", src).exitCode, 0);
    ASSERT_EQ(test::runProcess({"zip", "-q", "-Z", "bzip2", zipPath.string(), "packed.txt"}, "", src).exitCode, 0);
    // Damage the stored member's bytes: its checksum no longer holds.
    std::string bytes = test::readFile(zipPath);
    const auto at = bytes.find("plain.jpg");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 9 + 28 + 100] ^= 0x55;  // well inside the data after the name and zip's extra fields
    test::writeFile(zipPath, bytes);

    const auto out = splitter.split(zipPath.string());
    ASSERT_EQ(out.entries.size(), 4u);
    EXPECT_EQ(rec(byLocatorEnd(out, "secret.jpg"), "error"), JSONValue("EENCRYPTED"));
    EXPECT_EQ(rec(byLocatorEnd(out, "plain.jpg"), "error"), JSONValue("ECRC"));
    EXPECT_EQ(rec(byLocatorEnd(out, "packed.txt"), "error"), JSONValue("EMETHOD"));
    for (std::size_t i = 1; i < out.entries.size(); ++i) {
        const auto& e = out.entries[i];
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused});
        EXPECT_FALSE(e.sha256);
        EXPECT_FALSE(out.contentRefs.count(e.entryId));
        EXPECT_FALSE(fs::exists(exportStaging(out) / e.entryId));
    }

    // A staging folder that cannot be made: the errno name of the failure.
    test::writeFile(dir / "blocker", "a file where a folder should be");
    splitter.stagingDirectory = (dir / "blocker").string();
    makeZip(dir / "ok.zip", {{"a.jpg", "x"}});
    const auto blocked = splitter.split((dir / "ok.zip").string());
    ASSERT_EQ(blocked.entries.size(), 2u);
    EXPECT_EQ(rec(blocked.entries[1], "error"), JSONValue("ENOTDIR"));
    EXPECT_EQ(blocked.entries[1].flags, std::vector<EntryFlag>{EntryFlag::refused});
}

TEST_F(WhatsAppExportSplitterTest, ExportsThatCannotBeReadOrOpened) {
    const auto missing = splitter.split((dir / "gone.zip").string());
    ASSERT_EQ(missing.entries.size(), 1u);
    EXPECT_EQ(missing.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(rec(missing.entries[0], "error"), JSONValue("ENOENT"));
    EXPECT_FALSE(missing.entries[0].sha256);
    EXPECT_TRUE(missing.contentRefs.empty());

    test::writeFile(dir / "notzip.zip", "this is plain text, not an archive");
    const auto notZip = splitter.split((dir / "notzip.zip").string());
    ASSERT_EQ(notZip.entries.size(), 1u);
    EXPECT_EQ(rec(notZip.entries[0], "error"), JSONValue("ENOTZIP"));
    EXPECT_EQ(notZip.entries[0].sha256, test::sha256sumOf(dir / "notzip.zip"));
    EXPECT_EQ(notZip.contentRefs.at(notZip.entries[0].entryId), (dir / "notzip.zip").string());
    EXPECT_TRUE(notZip.entries[0].flags.empty());

    // Only folders: the export alone.
    const fs::path src = dir / "src";
    fs::create_directories(src / "a" / "b");
    ASSERT_EQ(test::runProcess({"zip", "-q", "-r", (dir / "folders.zip").string(), "a"}, "", src).exitCode, 0);
    const auto folders = splitter.split((dir / "folders.zip").string());
    ASSERT_EQ(folders.entries.size(), 1u);
    EXPECT_EQ(rec(folders.entries[0], "chat_text_found"), JSONValue(false));
    EXPECT_EQ(rec(folders.entries[0], "members_excluded"), JSONValue(0));
}

TEST_F(WhatsAppExportSplitterTest, MediaLinksSameNamesMissingListAndInvalidChatText) {
    std::string chat;
    for (int i = 0; i < 1500; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "3/14/24, 9:%02d AM - Carla: IMG-%04d.jpg (file attached)\n", i % 60, i);
        chat += line;
    }
    chat += "3/14/24, 10:00 AM - Dan: dup.jpg (file attached)\n";
    makeZip(dir / "x.zip", {
                               {"first/dup.jpg", "first copy"},
                               {"WhatsApp Chat with Carla.txt", chat},
                               {"second/dup.jpg", "second copy"},
                               {"other.txt", "[1.2.24, 10:00] not valid utf-8 here: \xff\xfe"},
                           });
    const auto out = splitter.split((dir / "x.zip").string());
    ASSERT_EQ(out.entries.size(), 5u);
    const auto& chatEntry = out.entries[1];
    EXPECT_EQ(chatEntry.source.kind, "chat_export");
    EXPECT_EQ(rec(chatEntry, "chat_dialect"), JSONValue("android"));
    EXPECT_EQ(rec(chatEntry, "date_order"), JSONValue("mdy"));
    EXPECT_EQ(rec(chatEntry, "media_referenced"), JSONValue(1501));
    EXPECT_EQ(rec(chatEntry, "media_missing_count"), JSONValue(1500));
    const auto& listed = rec(chatEntry, "media_referenced_not_in_export").asArray();
    ASSERT_EQ(listed.size(), 1000u);
    EXPECT_EQ(listed.front(), JSONValue("IMG-0000.jpg"));
    EXPECT_EQ(listed.back(), JSONValue("IMG-0999.jpg"));
    // The later of two members with the same name gives the digest.
    const auto& second = byLocatorEnd(out, "second/dup.jpg");
    EXPECT_EQ(rec(chatEntry, "media"), JSONValue(JSONObject{{"dup.jpg", JSONValue(*second.sha256)}}));
    EXPECT_EQ(rec(byLocatorEnd(out, "first/dup.jpg"), "sender"), JSONValue("Dan"));
    EXPECT_EQ(rec(second, "sent_local"), JSONValue("3/14/24 10:00 AM"));
    // A text member whose lines parse but which is not UTF-8 stays an ordinary file.
    const auto& other = byLocatorEnd(out, "other.txt");
    EXPECT_EQ(other.source.kind, "file");
    EXPECT_EQ(other.parentEntryId, chatEntry.entryId);
    // Order: export, chat, then the others in archive order.
    EXPECT_TRUE(out.entries[2].locator.ends_with("first/dup.jpg"));
    EXPECT_TRUE(out.entries[3].locator.ends_with("second/dup.jpg"));
    EXPECT_TRUE(out.entries[4].locator.ends_with("other.txt"));
}

}  // namespace
}  // namespace orvo
