/*
 * Tests the exclusion matcher, which normalises a path and answers with the id of the first rule
 * that keeps it out, or nothing when it may be collected. A matcher is built from a home folder,
 * an account id, an ordered rule list and optional state folders. Rules are compiled once into
 * lower-cased name segments with the home and account filled in, and each rule has patterns plus
 * exceptions that can lift it. Fixed tables cover macOS, Windows and Linux places, backslashes
 * inside names, and a missing home or account. A seeded random run compares every answer with
 * plainMatch, a straightforward reference that tries each compiled pattern in order.
 */
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "OrvoCollectorKit/Walk/PathNormalizer.h"

#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"

using namespace orvo;

namespace {

// Built once on first use and shared by every test and thread; initialisation of a function-local
// static is thread-safe, which the threaded test relies on.
const ExclusionMatcher& alice() {
    static const ExclusionMatcher matcher("/Users/Alice", "501", HardExclusions::rules());
    return matcher;
}

struct MatchCase {
    const char* path;
    const char* rule;  // nullptr: may be collected
};

class MatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, GivesTheFirstExcludingRule) {
    const auto& c = GetParam();
    auto got = alice().match(c.path);
    // match and isExcluded must agree: no answer from match means not excluded, and a rule id
    // means excluded.
    if (c.rule == nullptr) {
        EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
        EXPECT_FALSE(alice().isExcluded(c.path));
    } else {
        EXPECT_EQ(got.value_or("(nothing)"), c.rule) << c.path;
        EXPECT_TRUE(alice().isExcluded(c.path));
    }
}

// Prefixes count only at whole names, so a sibling named like the collector's folder, "/usrlocal"
// or ".sshx" is let through. Account 501 makes its own trash folder collectable, while 502's
// folder and another account's recycle-bin folder belong to another user. ".." is resolved before
// matching, so climbing out of the home into a neighbour's folder makes it the neighbour's. The
// normaliser refuses a relative path, "/.." and the empty path, and upper case is folded before
// matching.
INSTANTIATE_TEST_SUITE_P(
    HomeAlice, MatchTable,
    testing::Values(
        MatchCase{"/Users/Bob/Documents/a.txt", "X-OTHERUSER"}, MatchCase{"/Users/Alice/Documents/a.txt", nullptr},
        MatchCase{"/Users/Shared/a.txt", nullptr}, MatchCase{"/Users", nullptr}, MatchCase{"/Users/Alice", nullptr},
        MatchCase{"/Users/Alice/Library/Application Support/Quintar Collector/queue.sqlite", "X-SELF"},
        MatchCase{"/Users/Alice/Library/Application Support/Quintar Collector", "X-SELF"},
        MatchCase{"/Users/Alice/Library/Application Support/Quintar Collector 2/x", nullptr},
        MatchCase{"/Users/Alice/.local/share/quintar-collector/queue.sqlite", "X-SELF"},
        MatchCase{"/Users/Alice/.local/share/quintar-collector", "X-SELF"},
        MatchCase{"/Users/Alice/.local/share/quintar-collector-notes/x", nullptr},
        MatchCase{"/System/Library/CoreServices", "X-OS"}, MatchCase{"/Library/Preferences/x.plist", "X-OS"},
        MatchCase{"/Users/Alice/Library/Preferences/x.plist", nullptr}, MatchCase{"/usr/bin/ls", "X-OS"},
        MatchCase{"/usrlocal/x", nullptr},
        MatchCase{"/Users/Alice/Library/Keychains/login.keychain-db", "X-KEYCHAIN"},
        MatchCase{"/Users/Alice/Desktop/old.keychain", "X-KEYCHAIN"},
        MatchCase{"/Users/Alice/Library/Containers/com.1password.app/Data/x", "X-PWMGR"},
        MatchCase{"/Users/Alice/Library/Group Containers/ABC123.com.1password/x", "X-PWMGR"},
        MatchCase{"/Users/Alice/Documents/vault.KDBX", "X-PWMGR"},
        MatchCase{"/Users/Alice/Library/Application Support/Google/Chrome/Default/Login Data", "X-PWMGR"},
        MatchCase{"/Users/Alice/Library/Application Support/Google/Chrome/Default/Login Data-journal", nullptr},
        MatchCase{"/Users/Alice/.ssh/id_ed25519", "X-PRIVKEY"}, MatchCase{"/Users/Alice/.ssh", "X-PRIVKEY"},
        MatchCase{"/Users/Alice/.sshx/id", nullptr}, MatchCase{"/Users/Alice/.aws/credentials", "X-PRIVKEY"},
        MatchCase{"/Users/Alice/.aws/config", nullptr}, MatchCase{"/Users/Alice/Downloads/cert.p12", "X-PRIVKEY"},
        MatchCase{"/Users/Bob/.ssh/id_ed25519", "X-OTHERUSER"}, MatchCase{"/Users/Alice/.bitcoin/wallet.dat", "X-WALLET"},
        MatchCase{"/Volumes/USB/wallet.dat", "X-WALLET"},
        MatchCase{"/Volumes/USB/.Trashes/501/a.txt", nullptr}, MatchCase{"/Volumes/USB/.Trashes/502/a.txt", "X-OTHERUSER"},
        MatchCase{"/Volumes/USB/.Trashes", nullptr}, MatchCase{"/Volumes/USB/.Trashes/501", nullptr},
        MatchCase{"C:\\Windows\\System32\\drivers", "X-OS"}, MatchCase{"D:\\Users\\Public\\a.txt", nullptr},
        MatchCase{"D:\\Users\\Bob\\a.txt", "X-OTHERUSER"}, MatchCase{"//server/share/pagefile.sys", "X-OS"},
        MatchCase{"D:\\$Recycle.Bin\\501\\a.txt", nullptr}, MatchCase{"D:\\$Recycle.Bin\\S-1-5-21\\a.txt", "X-OTHERUSER"},
        MatchCase{"C:\\Program Files (x86)\\App\\x.exe", "X-OS"},
        MatchCase{"/Users/Alice/../Bob/a.txt", "X-OTHERUSER"}, MatchCase{"Documents/a.txt", "X-NORMALIZE"},
        MatchCase{"/..", "X-NORMALIZE"}, MatchCase{"", "X-NORMALIZE"},
        MatchCase{"/USERS/ALICE/LIBRARY/KEYCHAINS/X", "X-KEYCHAIN"},
        // the same name in NFD meets the pattern in NFC
        MatchCase{"/Users/Alice/Library/Application Support/Quintar Collector/r\xC3\xA9sum\xC3\xA9", "X-SELF"},
        MatchCase{"/Users/Alice/Library/Application Support/Ledger Live/x", "X-WALLET"},
        MatchCase{"/Users/Alice/Library/Application Support/Google/Chrome/Default/Local Extension Settings/"
                  "nkbihfbeogaeaoehlefnkodbefgpgknn/000003.log",
                  "X-WALLET"},
        MatchCase{"/Users/Alice/AppData/Roaming/Microsoft/Protect/x", "X-KEYCHAIN"}));

// The same rules in their Linux places, for a home under /home and for root's.
struct LinuxCase {
    const char* home;
    const char* path;
    const char* rule;  // nullptr: may be collected
};

class LinuxTable : public testing::TestWithParam<LinuxCase> {};

TEST_P(LinuxTable, GivesTheRuleOfTheMacOSPlace) {
    const auto& c = GetParam();
    // Each case builds its own matcher for its home, with account 1000.
    const ExclusionMatcher matcher(std::string(c.home), "1000", HardExclusions::rules());
    auto got = matcher.match(c.path);
    if (c.rule == nullptr) {
        EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
    } else {
        EXPECT_EQ(got.value_or("(nothing)"), c.rule) << c.path;
    }
}

// Linux system folders count only as whole top-level names ("/etcetera" and "/variant" pass) and
// only at the root, not inside the home. /root belongs to another user unless it is the home, a
// home name with a digit appended is a different user's, and the upper-case spelling of the home
// folds onto it.
INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxTable,
    testing::Values(
        // other users, and /root unless it is the home
        LinuxCase{"/home/alice", "/home/bob", "X-OTHERUSER"},
        LinuxCase{"/home/alice", "/home/bob/Documents/a.txt", "X-OTHERUSER"},
        LinuxCase{"/home/alice", "/home/alice2/a.txt", "X-OTHERUSER"},
        LinuxCase{"/home/alice", "/home/bob/.ssh/id_ed25519", "X-OTHERUSER"},
        LinuxCase{"/home/alice", "/root/.bash_history", "X-OTHERUSER"}, LinuxCase{"/home/alice", "/root", "X-OTHERUSER"},
        LinuxCase{"/home/alice", "/home/alice/Documents/a.txt", nullptr}, LinuxCase{"/home/alice", "/home/alice", nullptr},
        LinuxCase{"/home/alice", "/home", nullptr}, LinuxCase{"/home/alice", "/rootfs/a.txt", nullptr},
        LinuxCase{"/home/alice", "/HOME/ALICE/notes.txt", nullptr},
        LinuxCase{"/root", "/root/Documents/a.txt", nullptr}, LinuxCase{"/root", "/root", nullptr},
        LinuxCase{"/root", "/home/alice/a.txt", "X-OTHERUSER"}, LinuxCase{"/root", "/root/.ssh/id_rsa", "X-PRIVKEY"},
        LinuxCase{"/root", "/root/.password-store/a.gpg", "X-PWMGR"},
        // the system
        LinuxCase{"/home/alice", "/etc/shadow", "X-OS"}, LinuxCase{"/home/alice", "/etc", "X-OS"},
        LinuxCase{"/home/alice", "/proc/self/environ", "X-OS"}, LinuxCase{"/home/alice", "/sys/kernel/notes", "X-OS"},
        LinuxCase{"/home/alice", "/dev/sda", "X-OS"}, LinuxCase{"/home/alice", "/run/user/1000/bus", "X-OS"},
        LinuxCase{"/home/alice", "/boot/vmlinuz", "X-OS"}, LinuxCase{"/home/alice", "/var/lib/dpkg/status", "X-OS"},
        LinuxCase{"/home/alice", "/srv/www/index.html", "X-OS"}, LinuxCase{"/home/alice", "/snap/core/1/x", "X-OS"},
        LinuxCase{"/home/alice", "/lib/libc.so.6", "X-OS"}, LinuxCase{"/home/alice", "/lib64/ld-linux-x86-64.so.2", "X-OS"},
        LinuxCase{"/home/alice", "/libx32/x", "X-OS"}, LinuxCase{"/home/alice", "/lib32/x", "X-OS"},
        LinuxCase{"/home/alice", "/etcetera/a.txt", nullptr}, LinuxCase{"/home/alice", "/variant/a.txt", nullptr},
        LinuxCase{"/home/alice", "/tmp/a.txt", nullptr}, LinuxCase{"/home/alice", "/mnt/usb/a.txt", nullptr},
        LinuxCase{"/home/alice", "/media/alice/usb/a.txt", nullptr},
        LinuxCase{"/home/alice", "/home/alice/etc/a.txt", nullptr},
        LinuxCase{"/home/alice", "/home/alice/var/lib/a.txt", nullptr},
        // keychains
        LinuxCase{"/home/alice", "/home/alice/.local/share/keyrings/login.keyring", "X-KEYCHAIN"},
        LinuxCase{"/home/alice", "/home/alice/.local/share/keyrings", "X-KEYCHAIN"},
        LinuxCase{"/home/alice", "/home/alice/.local/share/kwalletd/kdewallet.kwl", "X-KEYCHAIN"},
        LinuxCase{"/home/alice", "/home/alice/.pki/nssdb/cert9.db", "X-KEYCHAIN"},
        LinuxCase{"/home/alice", "/home/alice/.local/share/recently-used.xbel", nullptr},
        LinuxCase{"/home/alice", "/home/alice/.local/share/keyrings-notes.txt", nullptr},
        // password managers
        LinuxCase{"/home/alice", "/home/alice/.password-store/email/example.com.gpg", "X-PWMGR"},
        LinuxCase{"/home/alice", "/home/alice/.config/Bitwarden/data.json", "X-PWMGR"},
        LinuxCase{"/home/alice", "/home/alice/.config/1Password/settings/settings.json", "X-PWMGR"},
        LinuxCase{"/home/alice", "/home/alice/.config/keepassxc/keepassxc.ini", "X-PWMGR"},
        LinuxCase{"/home/alice", "/home/alice/.config/KeePassXC/keepassxc.ini", "X-PWMGR"},
        LinuxCase{"/home/alice", "/home/alice/.config/Code/User/settings.json", nullptr},
        LinuxCase{"/home/alice", "/home/alice/.config", nullptr},
        // wallets
        LinuxCase{"/home/alice", "/home/alice/.config/Exodus/exodus.wallet/seed.seco", "X-WALLET"},
        LinuxCase{"/home/alice", "/home/alice/.config/Ledger Live/app.json", "X-WALLET"},
        // Linux reads any number of leading slashes as the root, not as a UNC server.
        LinuxCase{"/home/alice", "//etc/shadow", "X-OS"}, LinuxCase{"/home/alice", "///home/bob/a.txt", "X-OTHERUSER"},
        LinuxCase{"//home/alice", "/home/alice/a.txt", nullptr}));

// In a file-system path a backslash is an ordinary character of its name:
// no name climbs out of the folder it lies in, and none poses as a path elsewhere.
TEST(ExclusionMatcher, BackslashInAFileNameIsNeverASeparator) {
    const ExclusionMatcher m("/home/alice", "1000", HardExclusions::rules());
    // The home field of these cases is unused; every path is asked of the one matcher above.
    const std::vector<LinuxCase> table = {
        // A folder in Documents whose name reads as "../../.ssh" on Windows; the contract in it is collectable.
        {"", "/home/alice/Documents/x\\..\\..\\.ssh/contract.docx", nullptr},
        {"", "/home/alice/Documents/x\\..\\..\\.ssh", nullptr},
        // Names that would climb out of a covered folder stay inside it.
        {"", "/home/alice/Documents/vault.kdbx/\\..", "X-PWMGR"},
        {"", "/home/alice/Documents/vault.kdbx/x\\..\\..\\notes.txt", "X-PWMGR"},
        {"", "/home/alice/.password-store/vault.kdbx\\..\\..\\notes.txt", "X-PWMGR"},
        {"", "/home/bob/..\\..\\home\\alice/notes.txt", "X-OTHERUSER"},
        {"", "/home/alice/.ssh/..\\Documents", "X-PRIVKEY"},
        // A name is judged by itself, not as its parent: "vault.kdbx\.." does not end in ".kdbx"
        // (like "backup.kdbx.txt"), and in another user's folder it is theirs.
        {"", "/home/alice/Documents/vault.kdbx\\..", nullptr},
        {"", "/home/bob/vault.kdbx\\..", "X-OTHERUSER"},
        {"", "/home/alice/Documents/a\\..\\vault.kdbx", "X-PWMGR"},
        {"", "/home/alice/Documents/report\\2024.txt", nullptr},
    };
    for (const auto& c : table) {
        auto got = m.match(c.path);
        // A null rule is compared as "(nothing)", the same text used for an empty answer.
        EXPECT_EQ(got.value_or("(nothing)"), c.rule ? c.rule : "(nothing)") << c.path;
    }
    // A home or state folder with a backslash is taken as written too.
    const ExclusionMatcher odd("/home/al\\..\\ice", "1000", HardExclusions::rules(), {"/home/al\\..\\ice/st\\ate"});
    EXPECT_EQ(odd.normalizedHome().value_or(""), "/home/al\\..\\ice");
    EXPECT_FALSE(odd.match("/home/al\\..\\ice/a.txt").has_value());
    // The home's backslashes are literal characters, so the path they would spell as separators is
    // a different folder under /home and belongs to another user.
    EXPECT_EQ(odd.match("/home/ice/a.txt").value_or(""), "X-OTHERUSER");
    EXPECT_EQ(odd.match("/home/al\\..\\ice/st\\ate/queue.sqlite").value_or(""), "X-SELF");
    // Splitting the state folder's name at its backslash gives a different path, which is not the
    // state folder.
    EXPECT_FALSE(odd.match("/home/al\\..\\ice/st/ate").has_value());
    // Windows paths keep their separators.
    EXPECT_EQ(m.match("C:\\Users\\Bob\\..\\..\\Windows\\x").value_or(""), "X-OS");
}

TEST(ExclusionMatcher, MissingHomeOrAccountFailsClosed) {
    // Without a home, no user folder can be the owner's, so every one belongs to another user.
    ExclusionMatcher noHome(std::nullopt, "501", HardExclusions::rules());
    EXPECT_EQ(noHome.match("/Users/Alice/Documents/a.txt").value_or(""), "X-OTHERUSER");
    EXPECT_FALSE(noHome.normalizedHome().has_value());
    // "**" patterns still apply without a home.
    EXPECT_EQ(noHome.match("/Volumes/USB/x.kdbx").value_or(""), "X-PWMGR");

    // A relative home is treated as no home at all.
    ExclusionMatcher badHome(std::string("relative/home"), "501", HardExclusions::rules());
    EXPECT_EQ(badHome.match("/Users/Alice/Documents/a.txt").value_or(""), "X-OTHERUSER");

    ExclusionMatcher noAccount("/Users/Alice", std::nullopt, HardExclusions::rules());
    // Without a usable account, no trash folder is the owner's, so even 501's is kept out.
    EXPECT_EQ(noAccount.match("/Volumes/USB/.Trashes/501/a.txt").value_or(""), "X-OTHERUSER");
    ExclusionMatcher emptyAccount("/Users/Alice", std::string(), HardExclusions::rules());
    EXPECT_EQ(emptyAccount.match("/Volumes/USB/.Trashes/501/a.txt").value_or(""), "X-OTHERUSER");
    // An account written in capitals is compared lower-cased.
    ExclusionMatcher named("/Users/Alice", "ALICE", HardExclusions::rules());
    EXPECT_FALSE(named.match("/Volumes/USB/.Trashes/alice/a.txt").has_value());
}

TEST(ExclusionMatcher, CompilesPatternsOnceWithTheirPlaceholdersFilled) {
    // The hard rules compile to 7 entries, kept in list order with X-SELF first.
    const auto& compiled = alice().compiled();
    ASSERT_EQ(compiled.size(), 7u);
    EXPECT_EQ(compiled[0].id, "X-SELF");
    // The leading empty segment marks an absolute path. Names are lower-cased, the home
    // placeholder becomes the home's segments, and a trailing "**" covers everything below.
    EXPECT_EQ(compiled[0].patterns[0],
              (ExclusionMatcher::Segments{"", "users", "alice", "library", "application support", "quintar collector", "**"}));
    EXPECT_EQ(compiled[1].patterns[0], (ExclusionMatcher::Segments{"", "system", "**"}));
    // Rule 2's fourth exception has the account 501 filled in.
    EXPECT_EQ(compiled[2].exceptions[3], (ExclusionMatcher::Segments{"**", ".trashes", "501", "**"}));
    EXPECT_EQ(alice().normalizedHome().value_or(""), "/users/alice");
    ExclusionMatcher noAccount("/Users/Alice", std::nullopt, HardExclusions::rules());
    // With no account, that exception is dropped rather than kept unfilled, leaving 3.
    EXPECT_EQ(noAccount.compiled()[2].exceptions.size(), 3u);
}

TEST(ExclusionMatcher, StateFolderIsExcludedWhereverItIsPut) {
    // State folders are compared as literal segment prefixes after normalisation, so a difference
    // in case still matches.
    ExclusionMatcher m("/Users/Alice", "501", HardExclusions::rules(), {"/Users/Alice/Documents/My State", "/data/orvo*state"});
    EXPECT_EQ(m.match("/Users/Alice/Documents/My State").value_or(""), "X-SELF");
    EXPECT_EQ(m.match("/users/alice/documents/my state/queue.sqlite").value_or(""), "X-SELF");
    // "My State2" is a different name, not a child, and the parent of a state folder is not
    // covered.
    EXPECT_FALSE(m.match("/Users/Alice/Documents/My State2/x").has_value());
    EXPECT_FALSE(m.match("/Users/Alice/Documents").has_value());
    // Self folders are literal: a "*" in one is not a wildcard.
    EXPECT_EQ(m.match("/data/orvo*state/x").value_or(""), "X-SELF");
    EXPECT_FALSE(m.match("/data/orvo-state/x").has_value());
    // The self rule comes first, before the other user's folder rule.
    ExclusionMatcher elsewhere("/Users/Alice", "501", HardExclusions::rules(), {"/Users/Bob/state"});
    EXPECT_EQ(elsewhere.match("/Users/Bob/state/queue.sqlite").value_or(""), "X-SELF");
    EXPECT_EQ(elsewhere.match("/Users/Bob/other").value_or(""), "X-OTHERUSER");
    // A state folder that cannot be evaluated excludes everything.
    ExclusionMatcher unknown("/Users/Alice", "501", HardExclusions::rules(), {"relative/state"});
    EXPECT_EQ(unknown.match("/Users/Alice/Documents/a.txt").value_or(""), "X-SELF");
    // Normalisation comes first, so a path it refuses still reports X-NORMALIZE rather than
    // X-SELF.
    EXPECT_EQ(unknown.match("../x").value_or(""), "X-NORMALIZE");
}

TEST(ExclusionMatcher, GlobMatchTable) {
    using S = ExclusionMatcher::Segments;
    // globMatch takes start indices into the pattern and the path. "**" matches zero or more
    // segments, "*" stands for one segment or part of one, and an empty pattern matches only an
    // empty path.
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{"**", "b", "**"}, 0, S{"a", "b", "c"}, 0));
    EXPECT_FALSE(ExclusionMatcher::globMatch(S{"**", "b", "**"}, 0, S{"a", "c"}, 0));
    EXPECT_FALSE(ExclusionMatcher::globMatch(S{"", "users", "*"}, 0, S{"", "users"}, 0));
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{"", "users", "*"}, 0, S{"", "users", "bob"}, 0));
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{"**"}, 0, S{}, 0));
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{}, 0, S{}, 0));
    EXPECT_FALSE(ExclusionMatcher::globMatch(S{}, 0, S{"a"}, 0));
    // Starting at index 1 of both lists compares "**","b" with "b", which matches with "**" taking
    // nothing.
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{"a", "**", "b"}, 1, S{"x", "b"}, 1));
    EXPECT_TRUE(ExclusionMatcher::globMatch(S{"**", "*.kdbx", "**"}, 0, S{"", "a", "v.kdbx"}, 0));
    // Patterns are anchored at the first segment: "a" must match the path's first name, not a
    // later one.
    EXPECT_FALSE(ExclusionMatcher::globMatch(S{"a", "**"}, 0, S{"b", "a"}, 0));
    // split keeps empty segments, so a doubled slash and a leading "//" stay visible to the rules.
    EXPECT_EQ(ExclusionMatcher::split("/a//b"), (S{"", "a", "", "b"}));
    EXPECT_EQ(ExclusionMatcher::split("//srv/share/x"), (S{"", "", "srv", "share", "x"}));
}

TEST(ExclusionMatcher, HostilePatternsStayPolynomial) {
    using S = ExclusionMatcher::Segments;
    // Many "**" against a deep path: a backtracking matcher explores every
    // way to split the path between them.
    S pattern;
    // Forty "**" give a backtracking matcher a huge number of ways to spread 200 segments, and
    // each segment offers the inner pattern many placements of its a's. The test checks only the
    // answers, so it finishes in test time only if the matcher avoids that search.
    for (int k = 0; k < 40; ++k) pattern.push_back("**");
    pattern.push_back("*a*a*a*a*a*a*a*a*b");
    S path;
    for (int k = 0; k < 200; ++k) path.push_back(std::string(200, 'a'));
    // No segment ends in "b", so no placement can match.
    EXPECT_FALSE(ExclusionMatcher::globMatch(pattern, 0, path, 0));
    // One trailing "b" on the last segment lets the whole pattern match.
    path.back() += "b";
    EXPECT_TRUE(ExclusionMatcher::globMatch(pattern, 0, path, 0));

    S alternating;
    for (int k = 0; k < 60; ++k) {
        alternating.push_back("**");
        alternating.push_back("a*");
    }
    alternating.push_back("z");
    // Sixty "**"/"a*" pairs ending in "z" cannot match, because no segment is "z".
    EXPECT_FALSE(ExclusionMatcher::globMatch(alternating, 0, path, 0));
}

TEST(ExclusionMatcher, AnyNumberOfThreadsMayAsk) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads each make 1000 lookups on the shared static matcher; wrong answers are counted
    // atomically and checked after all threads have joined.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                if (alice().match("/Users/Bob/x").value_or("") != "X-OTHERUSER") ++wrong;
                if (alice().match("/Users/Alice/Documents/x").has_value()) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The rules' answer worked out the plain way: every compiled pattern of every
// rule tried in order, nothing skipped. `lifted` is set when a rule covered
// the path but an exception let it go.
std::optional<std::string> plainMatch(const ExclusionMatcher& m, const std::string& path, bool& lifted) {
    std::string normalized;
    try {
        // A path the normaliser rejects gets its answer before any rule is tried.
        normalized = PathNormalizer::normalizeFileSystemPath(path, true);
    } catch (const PathNormalizer::Rejection&) {
        return "X-NORMALIZE";
    }
    const ExclusionMatcher::Segments segments = ExclusionMatcher::split(normalized);
    bool selfMatched = false;
    for (const auto& folder : m.selfFolders()) {
        // A state folder matches when all its segments are a prefix of the path's segments; with
        // several folders, any one matching counts.
        selfMatched = selfMatched || (folder.size() <= segments.size() && std::equal(folder.begin(), folder.end(), segments.begin()));
    }
    auto any = [&](const std::vector<ExclusionMatcher::Segments>& patterns) {
        for (const auto& pattern : patterns) {
            if (ExclusionMatcher::globMatch(pattern, 0, segments, 0)) return true;
        }
        return false;
    };
    // Rules are tried in list order, and the first that covers the path without an exception wins.
    // The X-SELF rule also wins whenever a state folder matched, exceptions or not.
    for (const auto& rule : m.compiled()) {
        const bool covered = any(rule.patterns);
        if (rule.id == "X-SELF" && selfMatched) return rule.id;
        if (covered) {
            if (!any(rule.exceptions)) return rule.id;
            // lifted is the caller's variable, kept across paths and only ever set, never cleared,
            // so it records that some path had a rule lifted.
            lifted = true;
        }
    }
    // State folders still exclude when the rule list has no X-SELF rule, as with the root matcher
    // built from the server rules alone.
    if (selfMatched) return "X-SELF";
    return std::nullopt;
}

// Paths made from the rules' own patterns (filled in, then bent: other case,
// a name swapped, dropped or added, a Windows or non-ASCII spelling) and from
// their segments at random, each asked of the matcher and of plainMatch.
TEST(ExclusionMatcher, AgreesWithTryingEveryPatternInOrder) {
    // Server rules use the ~ home placeholder, {drive}, {account}, "*" inside names, a doubled
    // slash and upper case, each rule with an exception, so every compiled feature is exercised.
    const std::vector<ExclusionRule> serverRules = {
        {"S-PEM", {"**/*.pem"}, {"~/projects/**/public/*.pem"}},
        {"S-BUILD", {"~/projects/*/build", "/srv*/**/cache"}, {"~/projects/keep*/build", "**/cache/keep"}},
        {"S-DEEP", {"{drive}/*/*/deep archive/**/*.bak", "**/*-*/**/sealed"}, {"**/unsealed/**"}},
        {"S-CASE", {"**/Notes.TXT", "/data//x", "~/{account}/mail"}, {"~/{account}/mail/public"}},
    };
    std::vector<ExclusionRule> mixed = HardExclusions::rules();
    // Placing them after the first three hard rules tests ordering across the two lists.
    mixed.insert(mixed.begin() + 3, serverRules.begin(), serverRules.end());
    // Four matchers: two homes with hard rules and a state folder, a server one mixing both rule
    // lists with a named account, and root with the server rules only and no state folder.
    const std::vector<std::pair<std::string, ExclusionMatcher>> matchers = {
        {"linux", ExclusionMatcher("/home/alice", "1000", HardExclusions::rules(), {"/home/alice/.local/state/orvo"})},
        {"macos", ExclusionMatcher("/Users/Alice", "501", HardExclusions::rules(), {"/Volumes/USB/orvo state"})},
        {"server", ExclusionMatcher("/home/alice", "alice", mixed, {"/srv/orvo"})},
        {"root", ExclusionMatcher("/root", "0", serverRules)},
    };

    // A fixed seed makes every run produce the same paths, so a failure repeats.
    std::mt19937 rng(20261214);
    // pick(n) is uniform over 0..n-1 and needs n > 0; chance(p) is true when pick(100) falls below
    // p, so chance(50) holds for 0..49.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
    const std::vector<std::string> others = {"a",        "Documents", "x.txt",         "r\xC3\xA9sum\xC3\xA9",
                                             "re\xCC\x81sume\xCC\x81", "\xC3\x84RGER", "\xCE\xA3\xCE\xA9",
                                             "bad\xFF" "byte", ".",        "..",        "",              "a\\b",
                                             "public",   "keep",      "cache",         "mail",
                                             "1000",     "501",       "alice",         "bob"};
    for (const auto& [name, m] : matchers) {
        std::vector<const ExclusionMatcher::Segments*> patterns;
        // Words are the fixed odd names plus every non-"**" segment of every compiled pattern and
        // exception, so random paths often hit rule names.
        std::vector<std::string> words = others;
        for (const auto& rule : m.compiled()) {
            for (const auto* list : {&rule.patterns, &rule.exceptions}) {
                for (const auto& pattern : *list) {
                    patterns.push_back(&pattern);
                    for (const auto& segment : pattern) {
                        if (segment != "**") words.push_back(segment);
                    }
                }
            }
        }
        // A path that must exist: some pattern's segments, filled in.
        auto fill = [&](const ExclusionMatcher::Segments& pattern) {
            // "**" becomes 0 to 3 random words, and a drive placeholder becomes a random letter
            // and colon such as "q:". Each "*" inside a name becomes a random word half the time
            // and nothing otherwise, so the result usually matches the pattern.
            std::vector<std::string> out;
            for (const auto& segment : pattern) {
                if (segment == "**") {
                    for (std::size_t k = pick(4); k > 0; --k) out.push_back(words[pick(words.size())]);
                } else if (segment == "{drive}") {
                    out.push_back(std::string(1, static_cast<char>('a' + pick(26))) + ":");
                } else {
                    std::string text;
                    for (char c : segment) {
                        if (c == '*') {
                            if (chance(50)) text += words[pick(words.size())];
                        } else {
                            text += c;
                        }
                    }
                    out.push_back(text);
                }
            }
            return out;
        };
        auto bend = [&](std::vector<std::string> parts) {
            // pick needs a non-empty list. The erase below skips index 0 so the root or drive part
            // survives, and the per-part upper-casing or Kelvin-sign swap tests case folding.
            if (parts.empty()) parts.push_back("");
            if (chance(20)) parts[pick(parts.size())] = words[pick(words.size())];
            if (chance(10) && parts.size() > 1) parts.erase(parts.begin() + 1 + pick(parts.size() - 1));
            if (chance(20)) parts.insert(parts.begin() + pick(parts.size() + 1), words[pick(words.size())]);
            if (chance(30)) parts.push_back(words[pick(words.size())]);
            for (auto& part : parts) {
                if (chance(15)) {
                    for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                } else if (chance(5)) {
                    // The Kelvin sign lower-cases to "k".
                    const std::size_t k = part.find('k');
                    if (k != std::string::npos) part.replace(k, 1, "\xE2\x84\xAA");
                }
            }
            return parts;
        };
        std::map<std::string, int> seen;
        bool lifted = false;
        for (int n = 0; n < 8000; ++n) {
            std::vector<std::string> parts;
            // Three paths in four start from a pattern; the rest are absolute paths of 1 to 7
            // random words.
            if (chance(75)) {
                parts = bend(fill(*patterns[pick(patterns.size())]));
            } else {
                parts.push_back("");
                for (std::size_t k = 1 + pick(7); k > 0; --k) parts.push_back(words[pick(words.size())]);
            }
            // When the first part is a drive such as "c:", half of those paths are spelt the
            // Windows way, joined with backslashes.
            const bool windows = !parts.empty() && parts[0].size() == 2 && parts[0][1] == ':' && chance(50);
            std::string path;
            for (std::size_t k = 0; k < parts.size(); ++k) path += (k ? (windows ? "\\" : "/") : "") + parts[k];
            // Adds a trailing slash to 5 percent of paths, which both sides must treat alike.
            if (chance(5)) path += "/";
            const auto want = plainMatch(m, path, lifted);
            const auto got = m.match(path);
            // ASSERT stops at the first disagreement and prints the matcher and the path.
            ASSERT_EQ(got.value_or("(nothing)"), want.value_or("(nothing)")) << name << ": " << path;
            // seen counts plainMatch's answers, which the assertion above has just shown equal the
            // matcher's.
            ++seen[want.value_or("(nothing)")];
        }
        // The paths reached every rule, the normaliser's refusal, paths let
        // through, and an exception lifting a rule.
        for (const auto& rule : m.compiled()) EXPECT_GT(seen[rule.id], 0) << name << ": " << rule.id;
        EXPECT_GT(seen["(nothing)"], 0) << name;
        EXPECT_GT(seen["X-NORMALIZE"], 0) << name;
        EXPECT_TRUE(lifted) << name;
    }
}

// Every adversarial item of the fixture home is kept out by its own rule, and
// everything else is let through.
TEST(ExclusionMatcher, FixtureHomeAdversarialItems) {
    // Both tools are required before the fixture home is built.
    ORVO_REQUIRE_PEER(test::commandExists("ssh-keygen") && test::commandExists("openssl"), "key tools missing");
    // Runs once with the fixture at the file-system root and once under a folder in /tmp, so the
    // home and state paths move with the root.
    for (bool anchored : {true, false}) {
        const auto fixture = test::FixtureHome::make({.adversarial = true, .rootAnchored = anchored});
        const std::string root = anchored ? "/" : "/tmp/orvo-fixture-root";
        ExclusionMatcher matcher(test::FixtureHome::home(root), test::FixtureHome::accountID, HardExclusions::rules(),
                                 {test::FixtureHome::stateDir(root)});
        const auto excluded = fixture.expectedExclusions(root);
        // More than 40 excluded items, together covering all 7 rules, keep the fixture from
        // silently shrinking.
        EXPECT_GT(excluded.size(), 40u);
        std::set<std::string> rulesSeen;
        for (const auto& [path, rule] : excluded) {
            // Each excluded item must be kept out by exactly its own rule, not just by some rule.
            EXPECT_EQ(matcher.match(path).value_or("(nothing)"), rule) << path;
            rulesSeen.insert(rule);
        }
        EXPECT_EQ(rulesSeen.size(), 7u);
        for (const auto& path : fixture.expectedAllowed(root)) {
            EXPECT_FALSE(matcher.match(path).has_value()) << path << " gave " << matcher.match(path).value_or("");
        }
    }
}

}  // namespace
