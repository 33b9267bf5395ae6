/*
 * Tests for the settings file agent.json in the agent's state folder. Saving writes sorted,
 * compact JSON with camelCase keys through a temporary file and a rename, creating missing folders
 * with mode 0700 and the file with mode 0600. Loading gives nothing for any file it cannot use,
 * including one others may write and one reached through a symbolic link. problem and problemWords
 * turn an unusable file into words, and serverURL checks the server address. Outside Python JSON
 * code reads and writes the file to show the format agrees, and a concurrent reader shows a save
 * replaces the file whole.
 */
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace orvo {
namespace {

using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

// lstat reports a symbolic link's own mode rather than its target's. Masking with 07777 drops the
// file-type bits, so a folder with only owner rwx compares equal to 0700. A failed lstat records a
// test failure but still returns the masked bits of the zeroed struct.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// directory_iterator gives no order, so the names are sorted before they are compared with an
// expected list.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Both cases save into the same folder, so the second save also shows an existing agent.json being
// replaced by exactly the new bytes. Keys come out alphabetically with no spaces, the label's
// non-ASCII text stays raw UTF-8, and an unknown source such as "nonsense" is kept as written.
TEST(AgentConfigTests, SavedFileIsSortedCompactCamelCaseAndLoadsBack) {
    TempDir tmp;
    struct Case {
        AgentConfig config;
        std::string bytes;
    };
    const Case cases[] = {
        {{"https://collect.example.com/collector/v1", {"files", "mail", "nonsense"}, "Ada’s Mac"},
         R"({"deviceLabel":"Ada’s Mac","server":"https://collect.example.com/collector/v1","sources":["files","mail","nonsense"]})"},
        // Without a label the key is left out; an empty source list stays a list.
        {{"http://localhost:8443", {}, std::nullopt}, R"({"server":"http://localhost:8443","sources":[]})"},
    };
    for (const auto& c : cases) {
        const fs::path folder = tmp / "state";
        c.config.save(folder.string());
        EXPECT_EQ(readFile(folder / "agent.json"), c.bytes);
        // Equality after load proves the saved bytes decode back to the same config, absent label
        // included.
        EXPECT_EQ(AgentConfig::load(folder.string()), c.config);
    }
}

TEST(AgentConfigTests, SaveCreatesPrivateFoldersAndReplacesTheFileWhole) {
    TempDir tmp;
    const fs::path top = tmp / "Library";
    // None of the three folder levels exists yet, so save must create every level, and each level
    // it creates is checked for 0700.
    const fs::path folder = top / "Application Support" / "Quintar Collector";
    AgentConfig first{"https://a.example", {"files"}, "one"};
    first.save(folder.string());
    EXPECT_EQ(modeOf(top), 0700u);
    EXPECT_EQ(modeOf(top / "Application Support"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "agent.json"), 0600u);

    AgentConfig second{"https://b.example", {"mail", "notes"}, std::nullopt};
    second.save(folder.string());
    EXPECT_EQ(AgentConfig::load(folder.string()), second);
    // encoded() yields the bytes save writes, so the file holds only the second config, with
    // nothing merged from the first.
    EXPECT_EQ(readFile(folder / "agent.json"), second.encoded());
    // No temporary file is left behind.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"agent.json"});

    // An existing folder is accepted as it is.
    fs::create_directories(tmp / "open");
    // The folder exists at 0755 before save and keeps that mode afterwards: only folders that save
    // creates are made private.
    fs::permissions(tmp / "open", fs::perms(0755));
    first.save((tmp / "open").string());
    EXPECT_EQ(modeOf(tmp / "open"), 0755u);
}

TEST(AgentConfigTests, FailedSaveThrowsTheErrnoAndLeavesWhatWasThere) {
    TempDir tmp;
    writeFile(tmp / "plain", "not a folder");
    try {
        // Creating a folder below a regular file fails, and FileSystemError carries the errno's
        // symbolic name as its code.
        AgentConfig{"https://a.example", {}, {}}.save((tmp / "plain" / "state").string());
        FAIL() << "saved below a file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), "ENOTDIR");
    }

    // agent.json is a folder here: the rename fails, the folder stays, and the
    // temporary file is removed.
    fs::create_directories(tmp / "state" / "agent.json" / "inside");
    try {
        // Here the rename fails because agent.json is a non-empty folder.
        AgentConfig{"https://a.example", {}, {}}.save((tmp / "state").string());
        FAIL() << "replaced a folder";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), "EISDIR");
    }
    // The folder and its content survive the failed save, and agent.json being the only name left
    // shows the temporary file was removed.
    EXPECT_TRUE(fs::is_directory(tmp / "state" / "agent.json" / "inside"));
    EXPECT_EQ(namesIn(tmp / "state"), std::vector<std::string>{"agent.json"});
}

// Every case rewrites the same file. Missing or mistyped server or sources, a null sources, a
// top-level array, a truncated object, empty text and bytes that are not valid UTF-8 all give
// none. Numbers under unknown keys may be out of double range or huge integers, but a leading
// zero, a trailing dot or a lone minus makes the whole text invalid JSON.
TEST(AgentConfigTests, LoadGivesNoneForEveryUnusableFile) {
    TempDir tmp;
    const fs::path file = tmp / "agent.json";
    struct Case {
        const char* text;
        std::optional<AgentConfig> expected;
    };
    const Case cases[] = {
        {R"({"server":"https://s","sources":["files"]})", AgentConfig{"https://s", {"files"}, std::nullopt}},
        // Unknown keys are ignored, an explicit null label reads as absent,
        // whitespace and a repeated key are what a platform reader accepts.
        {R"({ "sources" : ["a","b"], "server":"x", "extra": {"deep": [1, 2]}, "deviceLabel": null })",
         AgentConfig{"x", {"a", "b"}, std::nullopt}},
        {R"({"server":"old","server":"new","sources":[]})", AgentConfig{"new", {}, std::nullopt}},
        {R"({"server":"https://s"})", std::nullopt},
        {R"({"server":"https://s","sources":"files"})", std::nullopt},
        {R"({"sources":["files"]})", std::nullopt},
        {R"({"server":7,"sources":["files"]})", std::nullopt},
        {R"({"server":"https://s","sources":["files",3]})", std::nullopt},
        {R"({"server":"https://s","sources":["files"],"deviceLabel":5})", std::nullopt},
        {R"({"server":"https://s","sources":null})", std::nullopt},
        {R"(["https://s",["files"]])", std::nullopt},
        {R"({"server":"https://s","sources":["files"])", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe{}", std::nullopt},
        // Numbers of any form under unknown keys are ignored; the known
        // members stay strict, and text that only looks like a number is kept.
        {R"({"server":"https://s","sources":["a-1.5e3"],"x":1.5,"y":[-2E+400,0.25],"z":123456789012345678901234567890})",
         AgentConfig{"https://s", {"a-1.5e3"}, std::nullopt}},
        {R"({"server":"https://s","sources":["files"],"x":{"\"":1.5}})", AgentConfig{"https://s", {"files"}, std::nullopt}},
        {R"({"server":1.5,"sources":["files"]})", std::nullopt},
        {R"({"server":"https://s","sources":[1.5]})", std::nullopt},
        {R"({"server":"https://s","sources":["files"],"deviceLabel":0.5})", std::nullopt},
        {R"({"server":"https://s","sources":["files"],"x":01})", std::nullopt},
        {R"({"server":"https://s","sources":["files"],"x":1.})", std::nullopt},
        {R"({"server":"https://s","sources":["files"],"x":-})", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(file, c.text);
        EXPECT_EQ(AgentConfig::load(tmp.path().string()), c.expected) << c.text;
    }
    // A missing file, a folder named agent.json and a missing state folder each give none rather
    // than throwing.
    fs::remove(file);
    EXPECT_EQ(AgentConfig::load(tmp.path().string()), std::nullopt);
    fs::create_directory(file);
    EXPECT_EQ(AgentConfig::load(tmp.path().string()), std::nullopt);
    EXPECT_EQ(AgentConfig::load((tmp / "missing").string()), std::nullopt);
}

// Settings that are there and cannot be used are said as what is wrong with
// them; missing or usable settings have nothing wrong. The words name the
// file and what mends it, and an empty folder in its place is written over.
TEST(AgentConfigTests, AProblemIsSaidForEverySettingsFileThatCannotBeUsed) {
    TempDir tmp;
    const fs::path file = tmp / "agent.json";
    const std::string folder = tmp.path().string();
    // With no agent.json at all there is nothing wrong to report.
    EXPECT_EQ(AgentConfig::problem(folder), std::nullopt);
    struct Case {
        std::function<void()> make;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {[&] { writeFile(file, R"({"server":"https://s","sources":["files"]})"); }, std::nullopt},
        {[&] { writeFile(file, ""); }, "is empty"},
        {[&] { writeFile(file, "server = firm"); }, "is not JSON"},
        {[&] { writeFile(file, R"({"server":"https://s"})"); },
         "does not name the firm's server and the sources to collect as the collector writes them"},
        {[&] {
             // On its own "{}" would give the "does not name" words, so the privacy problem is
             // reported ahead of the content.
             writeFile(file, "{}");
             ::chmod(file.c_str(), 0666);
         },
         "is not private (another account owns it, or others may write it)"},
        {[&] { fs::create_directory(file); }, "is a folder, not a file"},
        {[&] { fs::create_symlink("elsewhere.json", file); }, "is a symbolic link, which the collector never follows"},
    };
    for (const Case& c : cases) {
        // remove_all clears whatever the previous case left, whether a file, a folder or the link
        // itself.
        fs::remove_all(file);
        c.make();
        EXPECT_EQ(AgentConfig::problem(folder), c.problem) << (c.problem ? *c.problem : "none");
        // load succeeds exactly when problem finds nothing, which keeps the two in step.
        EXPECT_EQ(AgentConfig::load(folder).has_value(), !c.problem.has_value());
    }

    fs::remove_all(file);
    fs::create_directory(file);
    // An empty folder does not count as a folder with content. With the flag true the advice is to
    // start the agent again, and saveOver then writes the file over the empty folder.
    EXPECT_FALSE(AgentConfig::isFolderWithContent(folder));
    EXPECT_EQ(AgentConfig::problemWords(folder, "is a folder, not a file", true),
              "its settings file " + file.string() +
                  " is a folder, not a file; start it again (Start in ORVO Collector, or orvo-collect --agent) and it "
                  "writes the file anew from this computer's enrollment");
    const AgentConfig settings{"https://s", {"files"}, std::nullopt};
    settings.saveOver(folder);
    EXPECT_EQ(AgentConfig::load(folder), settings);

    fs::remove(file);
    fs::create_directories(file / "kept");
    // Once the folder holds an entry, the words with the flag false ask for the folder to be
    // removed, and saveOver throws rather than delete that content.
    EXPECT_TRUE(AgentConfig::isFolderWithContent(folder));
    EXPECT_EQ(AgentConfig::problemWords(folder, "is a folder, not a file", false),
              "its settings file " + file.string() +
                  " is a folder, not a file; remove that folder, then accept the firm's scope in ORVO Collector, or "
                  "run orvo-collect once at the terminal with --root ~ --server <the firm's address>, which writes "
                  "the file anew");
    EXPECT_THROW(settings.saveOver(folder), FileSystemError);
    EXPECT_TRUE(fs::exists(file / "kept"));
}

// A configuration another user could have written (it names the server the
// credential is sent to) is never read, nor one reached through a link.
TEST(AgentConfigTests, AConfigurationOthersCouldWriteIsNeverRead) {
    TempDir dir;
    AgentConfig config;
    config.server = "https://firm.example/collector/v1";
    config.sources = {"files"};
    config.save(dir.path().string());
    const fs::path file = dir / "agent.json";
    ASSERT_TRUE(AgentConfig::load(dir.path().string()));
    // 0666 is writable by group and others, 0620 by group, and 0602 by others; each is refused,
    // and going back to 0600 is accepted again.
    for (const unsigned mode : {0666u, 0620u, 0602u}) {
        fs::permissions(file, fs::perms(mode));
        EXPECT_FALSE(AgentConfig::load(dir.path().string())) << std::oct << mode;
    }
    fs::permissions(file, fs::perms(0600));
    ASSERT_TRUE(AgentConfig::load(dir.path().string()));
    // Only root can chown. The owner is set to uid 65534, an account other than the one reading,
    // so load must refuse even at mode 0600; the owner is then set back to root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(AgentConfig::load(dir.path().string()));
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    TempDir other;
    // The link's target is a file load accepted directly, so the refusal comes from the link
    // alone.
    fs::create_symlink(file, other / "agent.json");
    EXPECT_FALSE(AgentConfig::load(other.path().string()));
}

TEST(AgentConfigTests, AnIndependentJSONReaderAndWriterAgree) {
    TempDir tmp;
    // The label holds a non-ASCII letter, a quote and a newline, so the Python reader checks the
    // escaping, the key order and the order of sources.
    const AgentConfig config{"https://c.example/collector/v1", {"files", "contacts"}, "Büro \"Mac\"\n"};
    config.save(tmp.path().string());
    const auto read = runProcess({"/usr/bin/python3", "-c",
                                  "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8'));"
                                  "print(sorted(d), d['deviceLabel']==u'B\\u00fcro \"Mac\"\\n', d['sources'])",
                                  (tmp / "agent.json").string()});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "['deviceLabel', 'server', 'sources'] True ['files', 'contacts']\n");

    const auto written = runProcess({"/usr/bin/python3", "-c",
                                     "import json,sys; json.dump({'sources':['mail'],'server':'https://p','deviceLabel':"
                                     "u'\\u00e9t\\u00e9','other':1.5e3},open(sys.argv[1],'w'),indent=2,ensure_ascii=True)",
                                     (tmp / "agent.json").string()});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    // A fraction under an unknown key is ignored like the key itself.
    EXPECT_EQ(AgentConfig::load(tmp.path().string()), (AgentConfig{"https://p", {"mail"}, "été"}));
    const auto plain = runProcess({"/usr/bin/python3", "-c",
                                   "import json,sys; json.dump({'sources':['mail'],'server':'https://p','deviceLabel':"
                                   "u'\\u00e9t\\u00e9'},open(sys.argv[1],'w'),indent=2,ensure_ascii=True)",
                                   (tmp / "agent.json").string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(AgentConfig::load(tmp.path().string()), (AgentConfig{"https://p", {"mail"}, "été"}));
}

// The reader thread loads in a loop while the main thread alternates saves, 300 in all and
// starting with b. Any load that fails or equals neither config counts as torn. The long source
// lists make each file large enough that a partial write would show.
TEST(AgentConfigTests, AReaderSeesTheOldFileOrTheNewNeverAPart) {
    TempDir tmp;
    const AgentConfig a{"https://a.example", std::vector<std::string>(200, "files"), "a"};
    const AgentConfig b{"https://b.example", std::vector<std::string>(300, "mail"), std::nullopt};
    a.save(tmp.path().string());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const auto got = AgentConfig::load(tmp.path().string());
            if (!got || (*got != a && *got != b)) ++torn;
            ++reads;
        }
    });
    // With i % 2, even rounds save b and odd rounds save a.
    for (int i = 0; i < 300; ++i) (i % 2 ? a : b).save(tmp.path().string());
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST(AgentConfigTests, ServerURLFollowsTheCollectorAddressRule) {
    struct Case {
        const char* server;
        bool accepted;
    };
    const Case cases[] = {
        {"https://collect.example.com/collector/v1", true},
        {"https://10.0.0.7:8443", true},
        {"http://localhost", true},
        {"http://localhost:18080/collector/v1", true},
        {"http://127.0.0.1:9000", true},
        {"http://[::1]:9000", true},
        {"http://collect.example.com", false},
        {"http://localhost.example.com", false},
        // Only https and http are collector addresses, whatever the host.
        {"ftp://localhost/x", false},
        {"wss://collect.example.com", false},
        {"not a url", false},
        {"", false},
        {"https://", false},
    };
    for (const auto& c : cases) {
        const AgentConfig config{c.server, {}, std::nullopt};
        const auto url = config.serverURL();
        EXPECT_EQ(url.has_value(), c.accepted) << c.server;
    }
}

}  // namespace
}  // namespace orvo
