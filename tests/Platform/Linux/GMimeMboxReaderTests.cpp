// GMime's split of mbox files against Python's mailbox module, which wrote
// them and says where each message starts; and the files it must not stop on.
#include "Platform/Linux/GMimeMboxReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

}  // namespace

void PrintTo(const MboxMessage& m, std::ostream* os) {
    *os << "{" << m.separatorOffset << ", " << m.end << (m.truncated ? ", truncated" : "")
        << (m.malformed ? ", malformed" : "") << "}";
}

namespace {

std::vector<MboxMessage> split(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.isOpen());
    std::vector<MboxMessage> messages;
    GMimeMboxReader().read(fd.get(), [&](const MboxMessage& m) { messages.push_back(m); });
    return messages;
}

// Python writes the mbox and gives each message's start and the file's size.
const char* const writeMbox = R"PY(
import mailbox, json, sys, os
path = sys.argv[1]
box = mailbox.mbox(path, create=True)
keys = [box.add(b'Subject: one\n\nFrom a body line\n'),
        box.add(b'Subject: two\r\n\r\nwindows\r\n'),
        box.add(b'Subject: three\n\nno final line end'),
        box.add(b'Subject: four\n\n')]
box.flush(); box.close()
box = mailbox.mbox(path, create=False); box._generate_toc()
print(json.dumps({'starts': [box._toc[k][0] for k in keys], 'size': os.path.getsize(path)}))
)PY";

TEST(GMimeMboxReader, MessagesStartWherePythonsMailboxWroteThem) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    test::TempDir dir;
    const auto made = test::runProcess({test::python3(), "-c", writeMbox, (dir / "box").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue python = JCS::parseText(made.out);
    std::vector<std::int64_t> starts;
    for (const JSONValue& s : python.member("starts")->asArray()) starts.push_back(s.asInt());

    const std::vector<MboxMessage> messages = split(dir / "box");
    ASSERT_EQ(messages.size(), starts.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].separatorOffset, starts[i]) << i;
        // Each runs to the next separator, the last to the end of the file.
        EXPECT_EQ(messages[i].end, i + 1 < starts.size() ? starts[i + 1] : python.member("size")->asInt()) << i;
        EXPECT_FALSE(messages[i].truncated || messages[i].malformed) << i;
    }
}

// What GMime cannot read is handed on as a message of its own, and the
// messages after it still come; a multipart cut short is marked.
TEST(GMimeMboxReader, AMessageItCannotReadNeverStopsTheRest) {
    struct Row {
        const char* name;
        std::string bytes;
        std::vector<MboxMessage> messages;
    };
    const std::string a = "From a Mon Jan  1 00:00:00 2024\nSubject: a\n\nbody\n\n";
    const std::string bad = "From b Mon Jan  1 00:00:00 2024\nno header here\nSubject: b\n\nb\n\n";
    const std::string cut =
        "From c Mon Jan  1 00:00:00 2024\nContent-Type: multipart/mixed; boundary=\"x\"\n\n--x\n\none\n--x\n\ntw";
    const auto size = [](const std::string& text) { return static_cast<std::int64_t>(text.size()); };
    const std::int64_t as = size(a), bads = size(bad), cuts = size(cut);
    const std::vector<Row> rows{
        {"empty file", "", {}},
        {"no separator at all", "Subject: x\n\nbody\n", {}},
        {"one message", a, {{0, as, false, false}}},
        {"a malformed message between two", a + bad + a,
         {{0, as, false, false}, {as, as + bads, false, true}, {as + bads, 2 * as + bads, false, false}}},
        {"a multipart cut short at the end", a + cut, {{0, as, false, false}, {as, as + cuts, true, false}}},
        // A last separator with nothing after it stays with the message
        // before it: nothing is lost.
        {"a separator with nothing after it", a + "From z\n", {{0, as + 7, false, false}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        test::TempDir dir;
        test::writeFile(dir / "box", r.bytes);
        EXPECT_EQ(split(dir / "box"), r.messages);
    }
}

TEST(GMimeMboxReader, WhatIsNoReadableFileIsATypedError) {
    test::TempDir dir;
    const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.isOpen());
    const auto codeOf = [](int fd) {
        try {
            GMimeMboxReader().read(fd, [](const MboxMessage&) {});
        } catch (const FileSystemError& e) {
            return e.code();
        }
        return std::string("no error");
    };
    EXPECT_EQ(codeOf(folder.get()), "ENOTREG");
    EXPECT_EQ(codeOf(-1), "EBADF");
}

}  // namespace
}  // namespace orvo
