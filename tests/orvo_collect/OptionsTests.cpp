#include "orvo_collect/Options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/Terminal.h"

namespace orvo::collect {
namespace {

const std::set<std::string> known{"files", "messages", "mail", "photos", "contacts", "calendar", "notes", "whatsapp"};

struct Parsed {
    std::optional<Options> options;
    int code = -1;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvo-collect");
    std::istringstream in;
    std::ostringstream out, err;
    Parsed result;
    try {
        result.options = parseOptions(args, known, Terminal(in, out, err));
    } catch (const CollectorExit& e) {
        result.code = e.code();
    }
    result.out = out.str();
    result.err = err.str();
    return result;
}

Options defaults() { return Options{}; }

TEST(Options, NoArgumentsPrintTheUsageOnStandardErrorAndEndWith2) {
    const Parsed p = parse({});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, usageText());
    EXPECT_TRUE(p.out.empty());
}

TEST(Options, VersionPrintsTheProgramAndItsVersion) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"status", "--version"}, {"--version", "--help"}}) {
        const Parsed p = parse(args);
        EXPECT_EQ(p.code, 0);
        EXPECT_EQ(p.out, "orvo-collect 0.2.0 (orvo-collector package 0.3.0)\n");
        EXPECT_TRUE(p.err.empty());
    }
}

TEST(Options, AnUnknownOptionIsNamedInItsError) {
    for (const std::string arg : {"--bogus", "-x", "status", "--Verbose"}) {
        const Parsed p = parse({"--fixture", arg});
        EXPECT_EQ(p.code, 2);
        EXPECT_EQ(p.err, "orvo-collect: unknown option " + arg + " (see --help)\n");
    }
}

// --version and --help answer a command line that reads whole: an unknown
// option or a missing value anywhere on it is said, whichever comes first.
TEST(Options, VersionOrHelpBesideAnUnknownOptionNamesIt) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string bogus = "orvo-collect: unknown option --bogus (see --help)\n";
    for (const Case& c : std::vector<Case>{
             {{"--version", "--bogus"}, bogus},
             {{"--bogus", "--version"}, bogus},
             {{"status", "--version", "--bogus"}, bogus},
             {{"--root", "/x", "-h", "--bogus"}, bogus},
             {{"--help", "--version", "--bogus"}, bogus},
             {{"--version", "--root"}, "orvo-collect: missing value for an option\n"},
         }) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.code, 2) << c.args.front() << " " << c.args.back();
        EXPECT_EQ(p.err, c.err) << c.args.front() << " " << c.args.back();
        EXPECT_TRUE(p.out.empty()) << c.args.front() << " " << c.args.back();
    }
}

TEST(Options, OnlyTheStateFolderGivenGivesTheDefaultRecordOtherwise) {
    const Parsed p = parse({"--state-dir", "/st"});
    ASSERT_TRUE(p.options);
    Options o = *p.options;
    EXPECT_EQ(o.stateDir, "/st");
    o.stateDir.reset();
    EXPECT_EQ(o, defaults());
    EXPECT_FALSE(o.command || o.root || o.server || o.enroll || o.ackScopeDigest || o.stateDir || o.deviceLabel);
    EXPECT_FALSE(o.fixture || o.golden || o.dryRun || o.daemon || o.agent || o.verbose || o.json);
    EXPECT_EQ(o.interval, 900);
    EXPECT_EQ(o.sources, (std::set<std::string>{"files"}));
    EXPECT_TRUE(o.whatsappExports.empty());
    EXPECT_FALSE(defaultDeviceLabel().empty());
    EXPECT_EQ(defaultDeviceLabel().find("Mac"), std::string::npos);
    EXPECT_TRUE(p.out.empty() && p.err.empty());
}

TEST(Options, EveryOptionSetsItsField) {
    const Parsed p = parse({"--root", "/r", "--server", "https://s", "--enroll", "-", "--fixture", "--golden", "--dry-run",
                            "--interval", "+60", "--sources", "files, mail", "--whatsapp", "/b.zip", "--device-label",
                            "one", "--ack-scope-digest", "ABCdef", "--state-dir", "/st", "--whatsapp", "/a.zip",
                            "--device-label", "two", "--root", "-dash", "--verbose", "--json"});
    ASSERT_TRUE(p.options) << p.err;
    const Options& o = *p.options;
    EXPECT_EQ(o.root, "-dash");  // a value is the next argument, whatever it looks like; later ones win
    EXPECT_EQ(o.server, "https://s");
    ASSERT_TRUE(o.enroll);
    EXPECT_EQ(o.enroll->reveal(), "-");
    EXPECT_TRUE(o.fixture && o.golden && o.dryRun);
    EXPECT_FALSE(o.daemon || o.agent);
    EXPECT_EQ(o.interval, 60);
    EXPECT_EQ(o.sources, (std::set<std::string>{"files", "mail"}));
    EXPECT_EQ(o.whatsappExports, (std::vector<std::string>{"/b.zip", "/a.zip"}));
    EXPECT_EQ(o.deviceLabel, "two");
    EXPECT_EQ(o.ackScopeDigest, "ABCdef");  // kept as typed; compared later
    EXPECT_EQ(o.stateDir, "/st");
    EXPECT_TRUE(o.verbose && o.json);
    EXPECT_FALSE(o.command);
}

TEST(Options, DaemonAndAgent) {
    const Options daemon = *parse({"--daemon"}).options;
    EXPECT_TRUE(daemon.daemon);
    EXPECT_FALSE(daemon.agent);
    const Options agent = *parse({"--agent"}).options;
    EXPECT_TRUE(agent.daemon && agent.agent);
}

TEST(Options, CommandWordOnlyFirst) {
    for (const char* word : {"status", "pause", "resume"}) {
        const Parsed p = parse({word, "--root", "/h"});
        ASSERT_TRUE(p.options) << word;
        EXPECT_EQ(p.options->command, word);
        EXPECT_EQ(p.options->root, "/h");
        const Parsed late = parse({"--root", "/h", word});
        EXPECT_EQ(late.code, 2);
        EXPECT_EQ(late.err, std::string("orvo-collect: unknown option ") + word + " (see --help)\n");
    }
    EXPECT_EQ(parse({"Status"}).code, 2);
    EXPECT_EQ(parse({"status", "status"}).code, 2);
}

TEST(Options, IntervalValues) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"60", 60}, {"+60", 60}, {"0061", 61}, {"9223372036854775807", INT64_MAX},
        {"59", std::nullopt}, {"1m", std::nullopt}, {"", std::nullopt}, {" 60", std::nullopt}, {"60 ", std::nullopt},
        {"-60", std::nullopt}, {"+", std::nullopt}, {"9223372036854775808", std::nullopt}, {"6e1", std::nullopt},
        {"-9223372036854775808", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const Parsed p = parse({"--interval", text});
        if (expected) {
            ASSERT_TRUE(p.options) << text;
            EXPECT_EQ(p.options->interval, *expected) << text;
        } else {
            EXPECT_EQ(p.code, 2) << text;
            EXPECT_EQ(p.err, "orvo-collect: --interval takes seconds, at least 60\n") << text;
        }
    }
}

TEST(Options, DecimalIntegerEdges) {
    EXPECT_EQ(parseDecimalInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseDecimalInteger("-9223372036854775809"), std::nullopt);
    EXPECT_EQ(parseDecimalInteger("-0"), 0);
    EXPECT_EQ(parseDecimalInteger("--1"), std::nullopt);
    EXPECT_EQ(parseDecimalInteger("\xd9\xa1"), std::nullopt);  // ARABIC-INDIC DIGIT ONE
}

TEST(Options, SourcesValues) {
    using Set = std::set<std::string>;
    const std::vector<std::pair<std::string, std::optional<Set>>> cases{
        {"files, mail", Set{"files", "mail"}},
        {"files,,mail", Set{"files", "mail"}},
        {"\tnotes ,notes,", Set{"notes"}},
        {"whatsapp,messages,photos,contacts,calendar", Set{"whatsapp", "messages", "photos", "contacts", "calendar"}},
        {",", std::nullopt},
        {"", std::nullopt},
        {"Files", std::nullopt},
        {"files, ,mail", std::nullopt},
        {"files,fs", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const Parsed p = parse({"--sources", text});
        if (expected) {
            ASSERT_TRUE(p.options) << text;
            EXPECT_EQ(p.options->sources, *expected) << text;
        } else {
            EXPECT_EQ(p.code, 2) << text;
            EXPECT_EQ(p.err, "orvo-collect: --sources takes files,messages,mail,photos,contacts,calendar,notes,whatsapp\n")
                << text;
        }
    }
}

TEST(Options, WaitValues) {
    EXPECT_EQ(defaults().wait, 600);
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"0", 0}, {"3", 3}, {"+600", 600}, {"9223372036854775807", INT64_MAX},
        {"-1", std::nullopt}, {"10s", std::nullopt}, {"", std::nullopt}, {" 3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const Parsed p = parse({"--wait", text});
        if (expected) {
            ASSERT_TRUE(p.options) << text;
            EXPECT_EQ(p.options->wait, *expected) << text;
        } else {
            EXPECT_EQ(p.code, 2) << text;
            EXPECT_EQ(p.err, "orvo-collect: --wait takes seconds, 0 or more\n") << text;
        }
    }
}

TEST(Options, UploadsValues) {
    EXPECT_EQ(defaults().uploads, 4);
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"1", 1}, {"4", 4}, {"+16", 16}, {"0", std::nullopt}, {"17", std::nullopt},
        {"-2", std::nullopt}, {"4x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const Parsed p = parse({"--uploads", text});
        if (expected) {
            ASSERT_TRUE(p.options) << text;
            EXPECT_EQ(p.options->uploads, *expected) << text;
        } else {
            EXPECT_EQ(p.code, 2) << text;
            EXPECT_EQ(p.err, "orvo-collect: --uploads takes a number from 1 to 16\n") << text;
        }
    }
}

// --help gives the usage lines first, then says what --wait does, and the exit codes.
TEST(Options, HelpBeginsWithTheUsageLinesAndTellsTheWaitAndTheExitCodes) {
    const std::string& help = helpText();
    EXPECT_TRUE(help.starts_with(usageText()));
    EXPECT_NE(help.find("--wait <s>"), std::string::npos);
    EXPECT_NE(help.find("(default 600)"), std::string::npos);
    EXPECT_NE(help.find("130 or 143"), std::string::npos);
    // Every option the parser takes is described, and examples are given.
    for (const char* option : {"--root <dir>", "--server <url>", "--enroll <link|->", "--ack-scope-digest <hex>",
                               "--sources <list>", "--whatsapp <zip>", "--device-label <label>", "--daemon",
                               "--interval <s>", "--agent", "--uploads <n>", "--state-dir <dir>", "--fixture", "--golden", "--dry-run",
                               "--verbose", "--json", "-h, --help", "--version", "orvo-collect status --json"})
        EXPECT_NE(help.find(std::string("\n  ") + option), std::string::npos) << option;
    for (const char* text : {"\nexamples:\n", "(default 900)", "(default files)", "~/.local/share/quintar-collector"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST(Options, MissingValueForEveryValueOption) {
    for (const char* option : {"--root", "--server", "--enroll", "--interval", "--sources", "--whatsapp", "--device-label",
                               "--ack-scope-digest", "--state-dir", "--wait", "--uploads"}) {
        const Parsed p = parse({"--fixture", option});
        EXPECT_EQ(p.code, 2) << option;
        EXPECT_EQ(p.err, "orvo-collect: missing value for an option\n") << option;
        EXPECT_TRUE(p.out.empty());
    }
}

TEST(Options, HelpOnceReached) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"status", "--help"}, {"--root", "/x", "-h", "--verbose"}, {"--interval", "60", "--help"},
             {"-h", "--version"}}) {
        const Parsed p = parse(args);
        EXPECT_EQ(p.code, 0) << args.front();
        EXPECT_EQ(p.out, helpText());
        EXPECT_TRUE(p.err.empty());
    }
    const Parsed first = parse({"--bogus", "--help"});
    EXPECT_EQ(first.code, 2);
    EXPECT_TRUE(first.out.empty());
    EXPECT_EQ(parse({"--interval", "5", "--help"}).code, 2);
}

TEST(Options, UsageTextByteForByte) {
    EXPECT_EQ(usageText(),
              "usage: orvo-collect --root <dir> --server <url> [--enroll <link|->] [--sources "
              "files,messages,mail,photos,contacts,calendar,notes,whatsapp]\n"
              "                    [--daemon [--interval <s>]] [--fixture] [--device-label <label>] "
              "[--ack-scope-digest <hex>]\n"
              "       orvo-collect --root <fixture home> --fixture (--golden | --dry-run [--sources ...])\n"
              "       orvo-collect status | pause | resume [--root <home>] [--fixture] [--state-dir <dir>]\n");
}

}  // namespace
}  // namespace orvo::collect
