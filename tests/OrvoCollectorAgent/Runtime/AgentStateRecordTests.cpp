// The agent's word of itself in the state folder: written whole, read back
// only when it is this user's private file and a record.
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using State = AgentStateRecord::State;

// Each text goes through parse and must give the expected record, or nullopt when it is refused. A
// record is exactly three lines, each ended by a line feed: a known state, a pid above zero that
// fits, and words that may be empty. Texts are refused for a missing last line feed, a fourth
// line, a control character in the words, or words of maxBytes characters.
TEST(AgentStateRecord, TextsReadAsARecordOrAsNone) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<AgentStateRecord> record;
    };
    const std::vector<Case> cases{
        {"waiting", "waiting\n42\nthe keyring is locked\n", AgentStateRecord{State::waiting, 42, "the keyring is locked"}},
        {"running, no words", "running\n7\n\n", AgentStateRecord{State::running, 7, ""}},
        {"ended", "ended\n9\nit was told to stop\n", AgentStateRecord{State::ended, 9, "it was told to stop"}},
        {"unknown state", "sleeping\n7\n\n", std::nullopt},
        {"no pid", "running\n\n\n", std::nullopt},
        {"pid zero", "running\n0\n\n", std::nullopt},
        {"negative pid", "running\n-3\n\n", std::nullopt},
        {"pid too large", "running\n99999999999\n\n", std::nullopt},
        {"cut short", "running\n7\nwords", std::nullopt},
        {"a line more", "running\n7\nwords\nmore\n", std::nullopt},
        {"a control character", "ended\n7\nbell\a\n", std::nullopt},
        {"too long", "ended\n7\n" + std::string(AgentStateRecord::maxBytes, 'x') + "\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the case that failed, since every case shares one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AgentStateRecord::parse(c.text), c.record);
    }
}

// Saving writes a file readable and writable by its owner only.
TEST(AgentStateRecord, SavedPrivateAndReadBackWithItsLineFeedsMadeBlanks) {
    test::TempDir dir;
    // The line feed in the words would make a fourth line. The round trip below shows save writes
    // a space in its place, so the record loads back as "two lines".
    const AgentStateRecord record{State::ended, 12, "two\nlines"};
    record.save(dir.path().string());
    struct stat st {};
    ASSERT_EQ(::stat((dir / AgentStateRecord::fileName).c_str(), &st), 0);
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(AgentStateRecord::load(dir.path().string()), (AgentStateRecord{State::ended, 12, "two lines"}));
    // Another's writing: not trusted.
    fs::permissions(dir / AgentStateRecord::fileName, fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::others_write);
    // Once others may write the same file, load refuses it even though its text is unchanged.
    EXPECT_EQ(AgentStateRecord::load(dir.path().string()), std::nullopt);
    // A folder without the file gives nullopt rather than an error.
    EXPECT_EQ(AgentStateRecord::load((dir / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace orvo
