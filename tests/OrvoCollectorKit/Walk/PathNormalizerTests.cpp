#include "OrvoCollectorKit/Walk/PathNormalizer.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Walk/FileName.h"

using namespace orvo;
using RejectionCase = PathNormalizer::Rejection::Case;

namespace {

struct Normalised {
    const char* input;
    bool caseFold;
    const char* expected;
};

class NormaliseTable : public testing::TestWithParam<Normalised> {};

TEST_P(NormaliseTable, GivesTheNormalForm) {
    const auto& c = GetParam();
    EXPECT_EQ(PathNormalizer::normalize(c.input, c.caseFold), c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NormaliseTable,
    testing::Values(Normalised{"C:\\Users\\Bob\\..\\Alice", true, "c:/users/alice"},
                    Normalised{"C:\\Users\\Bob\\..\\Alice", false, "C:/Users/Alice"},
                    Normalised{"\\\\?\\UNC\\server\\share\\dir\\file", false, "//server/share/dir/file"},
                    Normalised{"\\\\.\\UNC\\server\\share\\dir", false, "//server/share/dir"},
                    Normalised{"\\\\?\\C:\\x", false, "C:/x"}, Normalised{"\\\\.\\C:\\x", false, "C:/x"},
                    Normalised{"\\\\server\\share", false, "//server/share"},
                    Normalised{"//server/share/a/..", false, "//server/share"},
                    Normalised{"/a/./b//c/", false, "/a/b/c"}, Normalised{"/", false, "/"},
                    Normalised{"C:", false, "C:"}, Normalised{"C:/", false, "C:"}, Normalised{"/a/..", false, "/"},
                    Normalised{"//users/bob/x", false, "//users/bob/x"},
                    Normalised{"/Users/ALICE/Ünïcödé", true, "/users/alice/ünïcödé"},
                    // a base letter with a combining acute accent composes to the precomposed letter
                    Normalised{"/cafe\xCC\x81", false, "/caf\xC3\xA9"},
                    Normalised{"/CAFE\xCC\x81", true, "/caf\xC3\xA9"},
                    // Unicode default lower-casing, not a locale's (Turkish dotted I keeps its dot)
                    Normalised{"/\xC4\xB0stanbul", true, "/i\xCC\x87stanbul"},
                    Normalised{"/\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", true, "/\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
                    Normalised{"/a/.../.hidden", false, "/a/.../.hidden"},
                    // invalid UTF-8 is shown with U+FFFD, never refused
                    Normalised{"/docs/bad\xFF\xFEname", false, "/docs/bad\xEF\xBF\xBD\xEF\xBF\xBDname"}));

// Paths of this machine's file system: from "/" a backslash is part of a name
// and leading slashes are the root; other forms are read as above.
class FileSystemTable : public testing::TestWithParam<Normalised> {};

TEST_P(FileSystemTable, KeepsBackslashesInNames) {
    const auto& c = GetParam();
    EXPECT_EQ(PathNormalizer::normalizeFileSystemPath(c.input, c.caseFold), c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileSystemTable,
    testing::Values(Normalised{"/home/Alice/Docs/x\\..\\..\\.ssh/a.docx", false, "/home/Alice/Docs/x\\..\\..\\.ssh/a.docx"},
                    Normalised{"/home/alice/vault.kdbx\\..", true, "/home/alice/vault.kdbx\\.."},
                    Normalised{"/home/alice/a\\b/../c", false, "/home/alice/c"},
                    Normalised{"/a/./b//c/", false, "/a/b/c"}, Normalised{"/", false, "/"}, Normalised{"/a/..", false, "/"},
                    Normalised{"//etc/shadow", false, "/etc/shadow"}, Normalised{"///", false, "/"},
                    Normalised{"/CAFE\xCC\x81\\X", true, "/caf\xC3\xA9\\x"},
                    Normalised{"/docs/bad\xFF\\name", false, "/docs/bad\xEF\xBF\xBD\\name"},
                    // not a path from "/": the forms of other systems, read as before
                    Normalised{"C:\\Users\\Bob\\..\\Alice", true, "c:/users/alice"},
                    Normalised{"\\\\server\\share\\x", false, "//server/share/x"}));

TEST(PathNormalizer, FileSystemPathsRefuseWhatCannotBeResolved) {
    for (const char* path : {"/..", "/a/../..", "//.."}) {
        try {
            auto got = PathNormalizer::normalizeFileSystemPath(path, true);
            ADD_FAILURE() << path << " gave " << got;
        } catch (const PathNormalizer::Rejection& r) {
            EXPECT_EQ(r.rejectionCase(), RejectionCase::escapesRoot) << path;
        }
    }
    for (const char* path : {"", "relative/path", "a\\b"}) {
        try {
            auto got = PathNormalizer::normalizeFileSystemPath(path, true);
            ADD_FAILURE() << path << " gave " << got;
        } catch (const PathNormalizer::Rejection& r) {
            EXPECT_EQ(r.rejectionCase(), RejectionCase::relative) << path;
        }
    }
    // A name of two dots with a backslash is an ordinary name, never a climb.
    EXPECT_EQ(PathNormalizer::normalizeFileSystemPath("/\\..", false), "/\\..");
    EXPECT_EQ(PathNormalizer::normalizeFileSystemPath("/..\\", false), "/..\\");
}

struct Rejected {
    const char* input;
    RejectionCase expected;
};

class RejectTable : public testing::TestWithParam<Rejected> {};

TEST_P(RejectTable, RefusesWithTheCase) {
    const auto& c = GetParam();
    try {
        auto got = PathNormalizer::normalize(c.input, true);
        FAIL() << c.input << " gave " << got;
    } catch (const PathNormalizer::Rejection& r) {
        EXPECT_EQ(r.rejectionCase(), c.expected) << c.input;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RejectTable,
                         testing::Values(Rejected{"/..", RejectionCase::escapesRoot}, Rejected{"C:/..", RejectionCase::escapesRoot},
                                         Rejected{"/a/../..", RejectionCase::escapesRoot},
                                         Rejected{"//server/share/..", RejectionCase::escapesRoot},
                                         Rejected{"relative/path", RejectionCase::relative}, Rejected{"", RejectionCase::relative},
                                         Rejected{"1:/x", RejectionCase::relative}, Rejected{"//server", RejectionCase::relative},
                                         Rejected{"\\\\server", RejectionCase::relative}, Rejected{"C:foo", RejectionCase::relative},
                                         Rejected{"CC:/x", RejectionCase::relative}, Rejected{".", RejectionCase::relative},
                                         Rejected{"//", RejectionCase::relative}));

TEST(PathNormalizer, RejectionsCompareByCase) {
    EXPECT_EQ(PathNormalizer::Rejection(RejectionCase::relative), PathNormalizer::Rejection(RejectionCase::relative));
    EXPECT_FALSE(PathNormalizer::Rejection(RejectionCase::relative) == PathNormalizer::Rejection(RejectionCase::escapesRoot));
}

TEST(PathNormalizer, NormalFormIsAFixedPoint) {
    for (const char* p : {"C:\\A\\b", "\\\\srv\\Share\\X", "/Users/A/./b/../c", "/caf\xC3\xA9/E\xCC\x81"}) {
        for (bool fold : {false, true}) {
            auto once = PathNormalizer::normalize(p, fold);
            EXPECT_EQ(PathNormalizer::normalize(once, fold), once) << p;
        }
    }
}

struct Display {
    std::string bytes;
    std::string expected;
};

TEST(FileName, ReplacesEachMaximalIllFormedSubpart) {
    const std::vector<Display> table = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // a truncated three-byte sequence is one replacement
        {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
        // overlong and surrogate encodings are ill-formed byte by byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
        {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : table) {
        EXPECT_EQ(FileName::displayText(c.bytes), c.expected);
        EXPECT_EQ(FileName::isValidUTF8(c.bytes), c.bytes == c.expected);
        EXPECT_TRUE(FileName::isValidUTF8(FileName::displayText(c.bytes)));
    }
}

}  // namespace
