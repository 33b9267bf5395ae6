#pragma once
// What every staged calendar event must be, whichever store it came from:
// the entry's fixed fields, its staged iCalendar file (named by the entry,
// private, the size and digest the entry declares), and the file as npm's
// ical.js reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/SourceOutput.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

// One line per property as npm's ical.js reads it: path, params, values.
inline std::vector<std::string> readWithIcalJs(const std::string& text) {
    const auto r = runProcess({"node", (peersDir() / "read_ical.mjs").string()}, text, peersDir());
    EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const JSONValue v = JCS::parse(std::string_view(r.out).substr(start, end - start));
        lines.push_back(v.member("path")->asString() + " " + JCS::canonicalString(*v.member("params")) + " " +
                        JCS::canonicalString(*v.member("values")));
        start = end + 1;
    }
    return lines;
}

// Checks the event entry `e` of `out`, staged in `folder`; gives back the
// staged text (empty when there is none).
inline std::string expectStagedEvent(const ManifestEntry& e, const SourceOutput& out,
                                     const std::filesystem::path& folder) {
    EXPECT_EQ(e.ordinal, 0);
    EXPECT_EQ(e.observation, "present");
    EXPECT_EQ(e.source, (EntrySource{"calendar_event", "eventkit"}));
    EXPECT_EQ(e.mime, std::optional<std::string>("text/calendar"));
    EXPECT_EQ(e.tier, Tier::T1);
    EXPECT_TRUE(e.xattrs.empty());
    EXPECT_FALSE(e.parentEntryId);
    EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::derived});

    const auto ref = out.contentRefs.find(e.entryId);
    EXPECT_NE(ref, out.contentRefs.end()) << e.locator;
    if (ref == out.contentRefs.end()) return {};
    const std::string& path = ref->second;
    EXPECT_EQ(path, (folder / (e.entryId + ".ics")).string());
    const std::string text = readFile(path);
    EXPECT_EQ(e.size, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(e.sha256, CollectorDigest::sha256Hex(text));
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    return text;
}

}  // namespace orvo::test
