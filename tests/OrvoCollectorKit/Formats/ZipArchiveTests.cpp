/*
 * Checks ZipArchive against archives made by the zip tool, by Python's zipfile and by hand-built
 * fixtures, each written to a temporary directory and then opened. Member metadata is compared
 * with Python's own listing of the same file, and member contents are extracted through a sink,
 * into a buffer and through data() with a limit. Failure tests damage sizes, checksums, offsets,
 * names and end records, and the outcome is read back as ZipError cases or FileSystemError codes.
 * The Reader tests check that one Reader reused over many members, in any order, gives the same
 * outcome as extracting each member on its own.
 */
#include "OrvoCollectorKit/Formats/ZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/OrvoCollectorKit/Formats/ZipFixtures.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ZipErrorCase = ZipArchive::ZipError::Case;
using test::buildZip;
using test::deflatedMember;
using test::EndRecord;
using test::RawMember;
using test::storedMember;

// Seeded, so every run builds the same bytes; the output is close to incompressible, so deflate
// gains little on it.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    // The cast keeps only the low byte of each 32-bit draw.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Compressible text of exactly n bytes built from seven fragments; the same seed gives the same
// text.
Bytes wordText(std::size_t n, unsigned seed) {
    static const char* words[] = {"hold ", "custodian ", "evidence ", "chat ", "photo\n", "the ", "zip "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        // The modulus must match the seven entries of the array.
        const std::string w = words[rng() % 7];
        out.insert(out.end(), w.begin(), w.end());
    }
    // Cuts the last fragment so the length is exactly n; for n = 0 the loop never runs and the
    // result is empty.
    out.resize(n);
    return out;
}

void writeBytes(const fs::path& p, const Bytes& b) { test::writeFile(p, toString(b)); }
Bytes readBytes(const fs::path& p) { return toBytes(test::readFile(p)); }

// Returns the ZipError that f throws, or nullopt if f returns; any other exception,
// FileSystemError included, passes through and fails or is caught by the calling test.
template <class F>
std::optional<ZipArchive::ZipError> zipErrorOf(F&& f) {
    try {
        f();
    } catch (const ZipArchive::ZipError& e) {
        return e;
    }
    return std::nullopt;
}

// The error that must come; a missing one fails the test.
template <class F>
ZipArchive::ZipError expectZipError(F&& f) {
    // If f throws no ZipError, a test failure is recorded rather than thrown, so the caller still
    // gets a value to compare.
    if (auto e = zipErrorOf(std::forward<F>(f))) return *e;
    ADD_FAILURE() << "no ZipError";
    // A placeholder value only: the test has already failed at this point.
    return ZipArchive::ZipError::inflate();
}

// Records what an extraction hands its sink: the joined bytes, the number of calls and the largest
// chunk size.
struct Received {
    Bytes all;
    std::size_t calls = 0;
    std::size_t largest = 0;
    // The sink captures this, so the Received object must outlive every call made through the
    // sink.
    ZipArchive::Sink sink() {
        return [this](std::span<const std::uint8_t> c) {
            ++calls;
            largest = std::max(largest, c.size());
            all.insert(all.end(), c.begin(), c.end());
        };
    }
};

class ZipArchiveTest : public ::testing::Test {
protected:
    test::TempDir dir;

    // Reusing a name overwrites the earlier file, which the truncation test relies on when it
    // writes "cut.zip" once per cut.
    std::string archiveFrom(const Bytes& bytes, const std::string& name = "a.zip") {
        const auto p = dir / name;
        writeBytes(p, bytes);
        return p.string();
    }

    // Independent reading of the same archive by Python's zipfile.
    struct PeerMember {
        // The name bytes as stored in the archive, rebuilt from Python's decoded name with the
        // encoding that the 0x800 flag selects.
        Bytes rawName;
        unsigned method, flags;
        std::uint32_t crc;
        std::uint64_t compressedSize, size, offset;
        std::string modified;
    };
    std::vector<PeerMember> peerList(const std::string& archive) {
        // Prints one line per member; the underscore joins date and time so that stream extraction
        // reads the timestamp as one token.
        static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print(raw.hex(), i.compress_type, i.flag_bits, i.CRC, i.compress_size, i.file_size, i.header_offset,
              '%04d-%02d-%02d_%02d:%02d:%02d' % i.date_time)
)";
        auto r = test::runProcess({"/usr/bin/python3", "-c", script, archive});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<PeerMember> out;
        std::istringstream lines(r.out);
        std::string hex, modified;
        PeerMember m{};
        // Reading stops at the first line that does not parse; m is reused, and every field is
        // overwritten before each push.
        while (lines >> hex >> m.method >> m.flags >> m.crc >> m.compressedSize >> m.size >> m.offset >> modified) {
            m.rawName.clear();
            // Each pair of hex digits becomes one byte; the bound stops before an odd trailing
            // digit.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                m.rawName.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            // Index 10 is the underscore in "YYYY-MM-DD_hh:mm:ss"; %04d fixes the year at four
            // digits, so the position holds, and the space gives the same text form as
            // modifiedLocal.
            modified[10] = ' ';
            m.modified = modified;
            out.push_back(m);
        }
        return out;
    }

    // Members are compared by position, so both readers must list them in the same
    // central-directory order.
    void expectSameAsPeer(const ZipArchive& archive) {
        const auto peer = peerList(archive.path);
        ASSERT_EQ(peer.size(), archive.members.size());
        for (std::size_t i = 0; i < peer.size(); ++i) {
            const auto& ours = archive.members[i];
            SCOPED_TRACE(ours.path);
            // The peer's raw bytes go through decodeName, so both sides are compared after the
            // same name normalization.
            EXPECT_EQ(ours.path, ZipArchive::decodeName(peer[i].rawName));
            EXPECT_EQ(ours.method, peer[i].method);
            EXPECT_EQ(ours.flags, peer[i].flags);
            EXPECT_EQ(ours.crc32, peer[i].crc);
            EXPECT_EQ(ours.compressedSize, peer[i].compressedSize);
            EXPECT_EQ(ours.size, peer[i].size);
            EXPECT_EQ(ours.localHeaderOffset, peer[i].offset);
            // A member without a time compares as "", which never equals a peer timestamp, so an
            // absent time fails here.
            EXPECT_EQ(ours.modifiedLocal.value_or(""), peer[i].modified);
        }
    }

    // Every member through all three forms of extraction.
    void expectContents(const ZipArchive& archive, const std::map<std::string, Bytes>& expected) {
        // Counts the non-directory members, which must equal the size of expected: every expected
        // file must show up, and there can be no extras.
        std::size_t files = 0;
        for (const auto& m : archive.members) {
            // Directory entries are skipped, so expected holds files only.
            if (m.isDirectory()) continue;
            ++files;
            SCOPED_TRACE(m.path);
            auto it = expected.find(m.path);
            ASSERT_NE(it, expected.end());
            Received r;
            archive.extract(m, r.sink());
            EXPECT_EQ(r.all, it->second);
            // Chunks may be at most 64 KiB for deflated members (method 8) and at most 1 MiB for
            // any other method.
            EXPECT_LE(r.largest, m.method == 8 ? 65536u : 1048576u);
            Bytes buffer;
            archive.extract(m, buffer);
            EXPECT_EQ(buffer, it->second);
            // The limit equals the member's size exactly, so the data() call has no spare room.
            EXPECT_EQ(archive.data(m, m.size), it->second);
        }
        EXPECT_EQ(files, expected.size());
    }
};

TEST_F(ZipArchiveTest, ReadsArchivesOfTheZipToolStoredAndDeflated) {
    const fs::path src = dir / "src";
    // Covers an empty file, random data that barely compresses, text of 3 MiB + 17 that spans
    // several 1 MiB chunks, and nested directories.
    std::map<std::string, Bytes> files = {
        {"notes.txt", wordText(5000, 1)},
        {"empty.bin", {}},
        {"random.bin", randomBytes(300000, 2)},
        {"media/big.txt", wordText(3 * 1048576 + 17, 3)},
        {"media/deep/photo.jpg", randomBytes(70000, 4)},
    };
    for (const auto& [name, content] : files) writeBytes(src / name, content);
    // Level -6 deflates the members, and -0 stores every one of them.
    for (const std::string level : {"-6", "-0"}) {
        SCOPED_TRACE(level);
        const std::string zipPath = (dir / ("tool" + level + ".zip")).string();
        // Run inside src with -r on ".", so member names are relative; -X leaves out extra file
        // attributes.
        auto r = test::runProcess({"zip", "-q", "-r", "-X", level, zipPath, "."}, "", src);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto archive = ZipArchive::open(zipPath);
        EXPECT_EQ(archive.path, zipPath);
        EXPECT_EQ(archive.fileSize, fs::file_size(zipPath));
        expectSameAsPeer(archive);
        expectContents(archive, files);
        bool sawDirectory = false, sawDeflate = false;
        for (const auto& m : archive.members) {
            // zip -r adds an entry for the directory itself, which must report isDirectory.
            if (m.path == "media/") sawDirectory = m.isDirectory();
            sawDeflate |= m.method == 8;
            EXPECT_FALSE(m.isEncrypted());
            EXPECT_TRUE(m.modifiedLocal.has_value());
        }
        EXPECT_TRUE(sawDirectory);
        // The -0 archive must hold no deflated member, and the -6 one at least one.
        EXPECT_EQ(sawDeflate, level == "-6");
    }
}

TEST_F(ZipArchiveTest, ReadsPythonArchivesWithUTF8NamesAndLongestComment) {
    // Makes UTF-8 names (flag 0x800), a deflated and a stored member, a fixed timestamp, and a
    // comment of the longest length (2 + 65,533 = 65,535 bytes) that starts with "PK".
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('caf\u00e9/na\u00efve.txt', b'bonjour ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('plain.txt', b'stored bytes', compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('dated.txt', (2023, 12, 31, 23, 59, 58)), b'x')
    z.comment = b'PK' + b'c' * 65533
)";
    const std::string zipPath = (dir / "py.zip").string();
    auto r = test::runProcess({"/usr/bin/python3", "-c", script, zipPath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto archive = ZipArchive::open(zipPath);
    expectSameAsPeer(archive);
    Bytes bonjour;
    for (int i = 0; i < 1000; ++i) {
        const std::string w = "bonjour ";
        bonjour.insert(bonjour.end(), w.begin(), w.end());
    }
    // The decomposed escapes are the UTF-8 name that the path must come back as.
    expectContents(archive, {{"caf\u00e9/na\u00efve.txt", bonjour}, {"plain.txt", toBytes("stored bytes")}, {"dated.txt", toBytes("x")}});
    // dated.txt is the third member written, and its DOS time reads back unchanged.
    EXPECT_EQ(archive.members[2].modifiedLocal, "2023-12-31 23:59:58");
}

// Python writes ZIP64 extra fields once a value passes its limit; lowering the
// limit makes real ZIP64 archives of small size.
TEST_F(ZipArchiveTest, ReadsZip64ArchivesOfPython) {
    // force_zip64 makes ZIP64 local headers even for these small members; the stored member after
    // them sits past the lowered limit.
    static const char* script = R"(
import sys, zipfile
zipfile.ZIP64_LIMIT = 40
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('small.txt', b'tiny')
    for i in range(3):
        with z.open('file%d.txt' % i, 'w', force_zip64=True) as f:
            f.write((b'line %d of a zip64 member\n' % i) * (200 * (i + 1)))
    z.writestr('stored.bin', bytes(range(256)) * 3, compress_type=zipfile.ZIP_STORED)
)";
    const std::string zipPath = (dir / "z64.zip").string();
    auto r = test::runProcess({"/usr/bin/python3", "-c", script, zipPath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto archive = ZipArchive::open(zipPath);
    expectSameAsPeer(archive);
    std::map<std::string, Bytes> expected = {{"small.txt", toBytes("tiny")}};
    for (int i = 0; i < 3; ++i) {
        Bytes content;
        const std::string line = "line " + std::to_string(i) + " of a zip64 member\n";
        // Rebuilds the 200 × (i + 1) repeated lines that the script writes for member i.
        for (int k = 0; k < 200 * (i + 1); ++k) content.insert(content.end(), line.begin(), line.end());
        expected["file" + std::to_string(i) + ".txt"] = content;
    }
    Bytes stored;
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 256; ++b) stored.push_back(static_cast<std::uint8_t>(b));
    expected["stored.bin"] = stored;
    expectContents(archive, expected);
}

// More than 65,535 members: the end record holds the 0xFFFF marker and the
// count comes from the ZIP64 end record.
TEST_F(ZipArchiveTest, ReadsTheZip64EndRecordOfAPythonArchiveWithManyMembers) {
    // 65,540 members, five more than the 16-bit count can hold.
    static const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(65540):
        z.writestr('m%d' % i, b'%d' % i)
)";
    const std::string zipPath = (dir / "many.zip").string();
    auto r = test::runProcess({"/usr/bin/python3", "-c", script, zipPath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto archive = ZipArchive::open(zipPath);
    ASSERT_EQ(archive.members.size(), 65540u);
    const auto& last = archive.members.back();
    EXPECT_EQ(last.path, "m65539");
    // The limit of 100 is above the 5-byte content, so the whole member comes back.
    EXPECT_EQ(archive.data(last, 100), toBytes("65539"));
}

TEST_F(ZipArchiveTest, RefusesEncryptedAndBzip2MembersBeforeOpeningTheFile) {
    // The archives are removed right after open, so an extraction that touched the file would
    // throw FileSystemError, which zipErrorOf does not catch; a refusal must come from the
    // metadata alone.
    const fs::path src = dir / "src";
    writeBytes(src / "secret.txt", wordText(2000, 5));
    const std::string enc = (dir / "enc.zip").string(), bz = (dir / "bz.zip").string();
    ASSERT_EQ(test::runProcess({"zip", "-q", "-P", "pw", enc, "secret.txt"}, "", src).exitCode, 0);
    ASSERT_EQ(test::runProcess({"zip", "-q", "-Z", "bzip2", bz, "secret.txt"}, "", src).exitCode, 0);
    const auto encrypted = ZipArchive::open(enc);
    const auto bzip2 = ZipArchive::open(bz);
    ASSERT_EQ(encrypted.members.size(), 1u);
    ASSERT_EQ(bzip2.members.size(), 1u);
    EXPECT_TRUE(encrypted.members[0].isEncrypted());
    // Method 12 is the bzip2 code written by zip -Z bzip2.
    EXPECT_EQ(bzip2.members[0].method, 12);
    fs::remove(enc);
    fs::remove(bz);
    Received r;
    const auto e1 = zipErrorOf([&] { encrypted.extract(encrypted.members[0], r.sink()); });
    ASSERT_TRUE(e1);
    EXPECT_EQ(*e1, ZipArchive::ZipError::encrypted());
    EXPECT_EQ(e1->code(), "EENCRYPTED");
    const auto e2 = zipErrorOf([&] { bzip2.extract(bzip2.members[0], r.sink()); });
    ASSERT_TRUE(e2);
    EXPECT_EQ(*e2, ZipArchive::ZipError::unsupportedMethod(12));
    // The equality of ZipError includes the method number, so a different method does not compare
    // equal.
    EXPECT_FALSE(*e2 == ZipArchive::ZipError::unsupportedMethod(14));
    EXPECT_EQ(e2->code(), "EMETHOD");
    // Neither refusal reached the sink.
    EXPECT_EQ(r.calls, 0u);
}

TEST_F(ZipArchiveTest, FlippedDataByteDeliversEverythingThenFailsTheCRC) {
    const fs::path src = dir / "src";
    // 2 MiB + 5 bytes stored, so the data takes three 1 MiB read chunks.
    const Bytes content = randomBytes(2 * 1048576 + 5, 6);
    writeBytes(src / "photo.jpg", content);
    const std::string zipPath = (dir / "crc.zip").string();
    ASSERT_EQ(test::runProcess({"zip", "-q", "-0", zipPath, "photo.jpg"}, "", src).exitCode, 0);
    auto bytes = readBytes(zipPath);
    const auto archive0 = ZipArchive::open(zipPath);
    // The data starts after the 30-byte local header, the 9-byte name "photo.jpg" and the extra
    // field whose length is at header bytes 28–29; reading them at file offsets 28–29 works
    // because the single member's header starts at offset 0.
    const auto dataStart = archive0.members[0].localHeaderOffset + 30 + 9 + (bytes[28] | (bytes[29] << 8));
    // 1,048,580 = 1 MiB + 4, so the flipped byte lies in the second read chunk, after one whole
    // chunk has already been delivered.
    bytes[dataStart + 1048580] ^= 0x40;
    writeBytes(zipPath, bytes);
    // Reopened with the central directory unchanged, so the stored CRC no longer matches the data.
    const auto archive = ZipArchive::open(zipPath);
    Received r;
    const auto e = zipErrorOf([&] { archive.extract(archive.members[0], r.sink()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), "ECRC");
    // Every byte, the flipped one included, reaches the sink before the CRC error is thrown.
    EXPECT_EQ(r.all.size(), content.size());

    // The same through a deflated member whose stored checksum is wrong.
    auto member = deflatedMember("c.txt", wordText(100000, 7));
    member.crc ^= 1;
    const auto crafted = ZipArchive::open(archiveFrom(buildZip({member})));
    // The limit of 1 MiB is above the 100,000-byte content, so only the checksum can fail.
    EXPECT_EQ(expectZipError([&] { crafted.data(crafted.members[0], 1 << 20); }).errorCase(), ZipErrorCase::crcMismatch);
}

TEST_F(ZipArchiveTest, TruncatedToolArchivesFailCleanly) {
    const fs::path src = dir / "src";
    writeBytes(src / "a.txt", wordText(40000, 8));
    writeBytes(src / "b.bin", randomBytes(20000, 9));
    const std::string zipPath = (dir / "full.zip").string();
    ASSERT_EQ(test::runProcess({"zip", "-q", zipPath, "a.txt", "b.bin"}, "", src).exitCode, 0);
    const Bytes full = readBytes(zipPath);
    const auto archive = ZipArchive::open(zipPath);
    // Cuts at 0, at 21 (one byte short of a bare end record), in the middle, and near the end,
    // where the end record is damaged or gone.
    for (std::size_t cut : {std::size_t(0), std::size_t(21), full.size() / 3, full.size() / 2, full.size() - 23, full.size() - 1}) {
        SCOPED_TRACE(cut);
        const std::string p = archiveFrom(Bytes(full.begin(), full.begin() + static_cast<long>(cut)), "cut.zip");
        const auto e = zipErrorOf([&] { ZipArchive::open(p); });
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->code() == "ENOTZIP" || e->code() == "ETRUNC") << e->code();
        // The archive opened before the cut now finds its member data missing.
        ZipArchive stale = archive;
        stale.path = p;
        for (const auto& m : stale.members) {
            Received r;
            const auto e2 = zipErrorOf([&] { stale.extract(m, r.sink()); });
            // 30 header bytes plus the 5-byte names "a.txt" and "b.bin" plus the compressed data
            // is a lower bound on the bytes each member needs; past the cut, extraction must
            // report truncation, while members that still fit are not checked.
            if (m.localHeaderOffset + 30 + 5 + m.compressedSize > cut) {
                ASSERT_TRUE(e2);
                EXPECT_EQ(e2->code(), "ETRUNC");
            }
        }
    }
    // A directory that lies past the end of the file.
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(buildZip({storedMember("x", toBytes("x"))}, {.directoryOffset = 5000}))); }).errorCase(),
              ZipErrorCase::truncated);
}

// The zip tool stores the Latin-1 byte 0xE9 raw, without the UTF-8 flag.
TEST_F(ZipArchiveTest, NamesThatAreNotUTF8) {
    const fs::path src = dir / "src";
    writeBytes(src / "caf\xe9.txt", toBytes("latin-1 name"));
    const std::string zipPath = (dir / "names.zip").string();
    ASSERT_EQ(test::runProcess({"zip", "-q", zipPath, "caf\xe9.txt"}, "", src).exitCode, 0);
    const auto tool = ZipArchive::open(zipPath);
    ASSERT_EQ(tool.members.size(), 1u);
    // The byte that is not valid UTF-8 becomes '_' and is not read as CP437.
    EXPECT_EQ(tool.members[0].path, "caf_.txt");
    EXPECT_EQ(tool.data(tool.members[0], 100), toBytes("latin-1 name"));

    // Created with an empty name, which is then replaced with raw bytes.
    auto single = storedMember("", toBytes("a"));
    // A lone continuation byte turns into a single '_'.
    single.name = {0x82};
    auto overlong = storedMember("", toBytes("b"));
    // An overlong two-byte sequence: each of its bytes becomes '_', giving "x__y", so it is never
    // read as a slash.
    overlong.name = {'x', 0xC0, 0xAF, 'y'};
    // Backslashes turn into slashes, a name ending in '/' is a directory, and valid multibyte
    // UTF-8 stays as it is.
    const auto crafted = ZipArchive::open(archiveFrom(buildZip({single, overlong, storedMember("a\\b\\c.txt", toBytes("c")),
                                                                storedMember("dir/", {}), storedMember("\xe2\x82\xac.txt", {})})));
    ASSERT_EQ(crafted.members.size(), 5u);
    EXPECT_EQ(crafted.members[0].path, "_");
    EXPECT_EQ(crafted.members[1].path, "x__y");
    EXPECT_EQ(crafted.members[2].path, "a/b/c.txt");
    EXPECT_TRUE(crafted.members[3].isDirectory());
    EXPECT_EQ(crafted.members[3].path, "dir/");
    EXPECT_EQ(crafted.members[4].path, "\xe2\x82\xac.txt");
}

TEST_F(ZipArchiveTest, FindsTheEndRecordOnlyInTheTailWindow) {
    const auto member = storedMember("m.txt", toBytes("content"));
    // Longest comment: the record lies exactly 65,557 bytes before the end.
    const auto longest = ZipArchive::open(archiveFrom(buildZip({member}, {.comment = Bytes(65535, 'c')})));
    EXPECT_EQ(longest.members.size(), 1u);
    // One byte more after it: out of reach.
    Bytes beyond = buildZip({member}, {.comment = Bytes(65535, 'c')});
    // The extra byte moves the record to 65,558 bytes from the end, one past the window.
    beyond.push_back('c');
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(beyond)); }).code(), "ENOTZIP");
    // An empty file, 21 zero bytes (shorter than one end record) and 100,000 random bytes are all
    // not zip.
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom({})); }).code(), "ENOTZIP");
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(Bytes(21, 0))); }).code(), "ENOTZIP");
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(randomBytes(100000, 10))); }).code(), "ENOTZIP");

    // A comment that ends with a record of its own (no entries) is taken for the record.
    Bytes fake;
    // The signature plus 18 zero bytes form a complete 22-byte end record with no entries at the
    // very end of the comment; the search from the end meets it before the real record.
    test::put32(fake, 0x06054b50);
    fake.insert(fake.end(), 18, 0);
    const auto nearest = ZipArchive::open(archiveFrom(buildZip({member}, {.comment = fake})));
    EXPECT_TRUE(nearest.members.empty());
}

TEST_F(ZipArchiveTest, EntryCountsAndZip64EndRecords) {
    // 0xFFFF entries without a ZIP64 locator means 65,535 entries.
    std::vector<RawMember> many;
    // 65,535 entries put the 0xFFFF value into the count field with no ZIP64 locator, and the
    // value is taken literally.
    for (int i = 0; i < 65535; ++i) many.push_back(storedMember("e" + std::to_string(i), {}));
    const auto full = ZipArchive::open(archiveFrom(buildZip(many)));
    EXPECT_EQ(full.members.size(), 65535u);
    EXPECT_EQ(full.members.back().path, "e65534");

    const std::vector<RawMember> two = {storedMember("a", toBytes("1")), storedMember("b", toBytes("2"))};
    // With no locator, 0xFFFF counts as 65,535 entries, and the directory runs out after two, as
    // it does with a count of 3.
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(buildZip(two, {.count = 0xFFFF}))); }).errorCase(), ZipErrorCase::truncated);
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(buildZip(two, {.count = 3}))); }).errorCase(), ZipErrorCase::truncated);
    // A count of 0 yields an empty archive, and no directory entry is read.
    EXPECT_TRUE(ZipArchive::open(archiveFrom(buildZip(two, {.count = 0}))).members.empty());

    // The marker with a locator: the ZIP64 record decides, and must carry its signature.
    const auto z64 = ZipArchive::open(archiveFrom(buildZip(two, {.count = 0xFFFF, .zip64 = true})));
    EXPECT_EQ(z64.members.size(), 2u);
    EXPECT_EQ(expectZipError([&] { ZipArchive::open(archiveFrom(buildZip(two, {.count = 0xFFFF, .zip64 = true, .zip64BadSignature = true}))); }).errorCase(),
              ZipErrorCase::truncated);
    // A hostile count is only a loop bound: no allocation from it.
    EXPECT_EQ(expectZipError([&] {
                  // With the offset marker and a count of 2^64 − 1, the reading stops with
                  // truncation once the directory runs out.
                  ZipArchive::open(archiveFrom(buildZip(two, {.directoryOffset = 0xFFFFFFFF, .zip64 = true, .zip64Count = ~0ull})));
              }).errorCase(),
              ZipErrorCase::truncated);
}

TEST_F(ZipArchiveTest, DosTimesAndZip64ExtraFields) {
    // Date 0x0021 holds day 1, month 1 (bits 5–8) and year 0, which is 1980 (bits 9–15); time 0 is
    // midnight.
    EXPECT_EQ(ZipArchive::dosTimeText(0x0021, 0), "1980-01-01 00:00:00");
    // A zero date gives no text even when the time is not zero.
    EXPECT_EQ(ZipArchive::dosTimeText(0, 0x1234), std::nullopt);
    // Fields are printed without range checks: year 44 → 2024, month 15, day 0, hour 31, minute 63
    // and seconds 31 × 2 = 62.
    EXPECT_EQ(ZipArchive::dosTimeText((44 << 9) | (15 << 5) | 0, (31 << 11) | (63 << 5) | 31), "2024-15-00 31:63:62");

    const Bytes content = toBytes("zip64 content");
    auto m = storedMember("big.txt", content);
    // Both 32-bit size fields hold the 0xFFFFFFFF marker, so their values come from ZIP64 extra
    // data.
    m.sizeField = m.compressedField = 0xFFFFFFFF;
    // Unknown block first, then a ZIP64 block holding only the uncompressed size.
    m.centralExtra = {0x99, 0x99, 0x02, 0x00, 0xAA, 0xBB};
    // A ZIP64 block of 8 bytes fills only the uncompressed size, so the compressed size keeps its
    // marker.
    test::put16(m.centralExtra, 0x0001);
    test::put16(m.centralExtra, 8);
    test::put64(m.centralExtra, content.size());
    // A second ZIP64 block fills what is still marked.
    auto second = m;
    test::put16(second.centralExtra, 0x0001);
    test::put16(second.centralExtra, 16);
    test::put64(second.centralExtra, content.size());
    test::put64(second.centralExtra, 0);  // offset is not marked: never read
    // A block whose declared length runs past the extra field.
    auto overrun = storedMember("o.txt", content);
    overrun.sizeField = overrun.compressedField = 0xFFFFFFFF;
    test::put16(overrun.centralExtra, 0x0001);
    test::put16(overrun.centralExtra, 40);
    test::put64(overrun.centralExtra, content.size());
    test::put32(overrun.centralExtra, 7);
    const auto archive = ZipArchive::open(archiveFrom(buildZip({m, second, overrun})));
    ASSERT_EQ(archive.members.size(), 3u);
    EXPECT_EQ(archive.members[0].size, content.size());
    EXPECT_EQ(archive.members[0].compressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(archive.members[1].size, content.size());
    EXPECT_EQ(archive.members[1].compressedSize, content.size());
    // With both sizes known, the stored data reads back.
    EXPECT_EQ(archive.data(archive.members[1], 100), content);
    EXPECT_EQ(archive.members[2].size, content.size());
    EXPECT_EQ(archive.members[2].compressedSize, 0xFFFFFFFFu);
    // Its data would run past the end of the file: refused before any chunk.
    Received r;
    // 0xFFFFFFFF compressed bytes from the member's offset pass the end of the file, so the check
    // comes before any read.
    EXPECT_EQ(expectZipError([&] { archive.extract(archive.members[0], r.sink()); }).errorCase(), ZipErrorCase::truncated);
    EXPECT_EQ(r.calls, 0u);
}

TEST_F(ZipArchiveTest, SizeChecksOfStoredAndDeflatedMembers) {
    const Bytes content = wordText(300000, 11);
    auto tooLong = storedMember("long", content);
    // The stored data is 300,000 bytes, and the first 1 MiB chunk already exceeds 1,000, so the
    // error comes before anything is delivered.
    tooLong.sizeField = 1000;  // more comes out than the size says
    auto tooShort = storedMember("short", content);
    // One byte more than the data holds: all of it is delivered, and then the sizes disagree.
    tooShort.sizeField = static_cast<std::uint32_t>(content.size() + 1);
    auto empty = storedMember("empty", {});
    auto trailing = deflatedMember("trailing", content);
    // Bytes after the end of the deflate stream; the compressed size counts them, and they are
    // ignored.
    trailing.data.insert(trailing.data.end(), 5000, 0xEE);
    trailing.compressedField = static_cast<std::uint32_t>(trailing.data.size());
    auto cut = deflatedMember("cut", content);
    // Half of the stream: the input ends before the deflate stream does.
    cut.data.resize(cut.data.size() / 2);
    cut.compressedField = static_cast<std::uint32_t>(cut.data.size());
    auto garbage = deflatedMember("garbage", content);
    garbage.data = {0x07, 0x00, 0x00, 0x00};
    garbage.compressedField = 4;
    // 5 MiB of zeros inflate far past the declared 100 bytes, and the test expects nothing
    // delivered before the size error.
    auto inflatedTooLong = deflatedMember("bomb", Bytes(5 << 20, 0));
    inflatedTooLong.sizeField = 100;
    auto emptyDeflate = deflatedMember("nothing", content);
    // No compressed bytes at all for a member that claims 300,000 bytes of content.
    emptyDeflate.data.clear();
    emptyDeflate.compressedField = 0;

    const auto archive =
        ZipArchive::open(archiveFrom(buildZip({tooLong, tooShort, empty, trailing, cut, garbage, inflatedTooLong, emptyDeflate})));
    const auto& ms = archive.members;
    struct Row {
        std::size_t index;
        std::optional<ZipErrorCase> failure;
        std::size_t delivered;
    };
    // SIZE_MAX marks a row whose delivered count is not checked.
    const Row rows[] = {
        {0, ZipErrorCase::sizeMismatch, 0},  // the first 1 MiB chunk already passes the size
        {1, ZipErrorCase::sizeMismatch, content.size()},
        {2, std::nullopt, 0},
        {3, std::nullopt, content.size()},
        {4, ZipErrorCase::truncated, SIZE_MAX},
        {5, ZipErrorCase::inflate, 0},
        {6, ZipErrorCase::sizeMismatch, 0},
        {7, ZipErrorCase::truncated, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ms[row.index].path);
        Received r;
        const auto e = zipErrorOf([&] { archive.extract(ms[row.index], r.sink()); });
        EXPECT_EQ(e ? std::optional(e->errorCase()) : std::nullopt, row.failure);
        if (row.delivered != SIZE_MAX) {
            EXPECT_EQ(r.all.size(), row.delivered);
        }
        // No extraction, failed or not, delivers more than the declared size.
        EXPECT_LE(r.all.size(), ms[row.index].size);
    }
    // The trailing bytes do not disturb data(), which returns the full content.
    EXPECT_EQ(archive.data(ms[3], content.size()), content);
}

TEST_F(ZipArchiveTest, DataLimitAndMissingFiles) {
    const Bytes content = toBytes("limited content");
    const std::string p = archiveFrom(buildZip({storedMember("m", content)}));
    const auto archive = ZipArchive::open(p);
    EXPECT_EQ(archive.data(archive.members[0], content.size()), content);
    fs::remove(p);
    // The limit one below the size fails even though the file is gone, so the limit is checked
    // before the file is opened.
    EXPECT_EQ(expectZipError([&] { archive.data(archive.members[0], content.size() - 1); }).errorCase(), ZipErrorCase::sizeMismatch);
    try {
        // With an adequate limit, the missing file comes out as FileSystemError, not as ZipError.
        archive.data(archive.members[0], content.size());
        FAIL() << "extracted from a removed file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), "ENOENT");
    }
    try {
        ZipArchive::open(p);
        FAIL() << "opened a removed file";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), "ENOENT");
    }
}

TEST_F(ZipArchiveTest, OpensOnlyRegularFilesNeverThroughALink) {
    const std::string real = archiveFrom(buildZip({storedMember("m", toBytes("content"))}));
    const fs::path link = dir / "link.zip";
    // The link target is a valid archive, so ELOOP shows that the link itself is refused and not
    // followed.
    fs::create_symlink(real, link);
    const fs::path fifo = dir / "fifo.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {link, "ELOOP"}, {fifo, "EINVAL"}, {dir.path(), "EISDIR"}};
    for (const auto& [path, code] : cases) {
        SCOPED_TRACE(path.string());
        try {
            ZipArchive::open(path.string());
            FAIL() << "opened " << path;
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), code);
        }
    }
    // The real file behind the link opens normally.
    EXPECT_EQ(ZipArchive::open(real).members.size(), 1u);
}

TEST_F(ZipArchiveTest, LocalHeaderMustBeThere) {
    auto m = storedMember("m", toBytes("abc"));
    // Offset 1 is inside the first local header and not at a signature.
    m.offsetField = 1;  // not at a local header
    auto far = storedMember("far", toBytes("abc"));
    // An offset far past the end of the file.
    far.offsetField = 0xFFFFFFF0;
    const auto archive = ZipArchive::open(archiveFrom(buildZip({m, far})));
    for (const auto& member : archive.members)
        EXPECT_EQ(expectZipError([&] { archive.data(member, 100); }).errorCase(), ZipErrorCase::truncated);
}

// One reader through a whole archive, in order and in a shuffled order, gives
// every member exactly the bytes and the outcome of its own extraction: no
// inflater, window or checksum state carries over from a failed member, from a
// member larger than the read window, or from a sink that failed.
TEST_F(ZipArchiveTest, OneReaderGivesEveryMemberTheOutcomeOfItsOwnExtraction) {
    const Bytes text = wordText(300000, 21);
    const Bytes large = randomBytes(3 * 1048576 + 17, 22);  // several read chunks
    auto tooLong = storedMember("long", text);
    tooLong.sizeField = 1000;
    auto cut = deflatedMember("cut", text);
    cut.data.resize(cut.data.size() / 2);
    cut.compressedField = static_cast<std::uint32_t>(cut.data.size());
    auto garbage = deflatedMember("garbage", text);
    garbage.data = {0x07, 0x00, 0x00, 0x00};
    garbage.compressedField = 4;
    auto badCRC = deflatedMember("badcrc", text);
    badCRC.crc ^= 1;
    auto trailing = deflatedMember("trailing", text);
    trailing.data.insert(trailing.data.end(), 5000, 0xEE);
    trailing.compressedField = static_cast<std::uint32_t>(trailing.data.size());
    auto encrypted = deflatedMember("encrypted", text);
    // Flag bit 0 marks the member as encrypted.
    encrypted.flags = 1;
    auto bzip2 = storedMember("bzip2", text);
    bzip2.method = 12;
    auto misplaced = storedMember("misplaced", toBytes("abc"));
    misplaced.offsetField = 1;
    std::vector<RawMember> raw = {tooLong, cut, garbage, badCRC, trailing, encrypted, bzip2, misplaced,
                                  storedMember("large.bin", large), deflatedMember("large.txt", wordText(2500000, 23)),
                                  storedMember("empty", {})};
    // The positions (i × 3) mod the current size spread 40 small members, alternately stored and
    // deflated, among the others as the list grows.
    for (int i = 0; i < 40; ++i) {  // small members between and after the damaged ones
        const Bytes small = wordText(100 + 37 * i, 100 + i);
        raw.insert(raw.begin() + (i * 3) % raw.size(),
                   i % 2 ? deflatedMember("s/" + std::to_string(i), small) : storedMember("s/" + std::to_string(i), small));
    }
    const auto archive = ZipArchive::open(archiveFrom(buildZip(raw)));

    struct Outcome {
        Bytes bytes;
        std::optional<ZipArchive::ZipError> error;
    };
    std::vector<Outcome> alone;
    for (const auto& m : archive.members) {
        Outcome o;
        // Each outcome alone comes from the archive's own extraction into a buffer.
        o.error = zipErrorOf([&] { archive.extract(m, o.bytes); });
        alone.push_back(std::move(o));
    }
    std::size_t failed = 0;
    for (const auto& o : alone) failed += o.error.has_value();
    // Seven fail: too long, cut, garbage, bad CRC, encrypted, bzip2 and misplaced; the trailing
    // member succeeds.
    EXPECT_EQ(failed, 7u);  // the damaged and refused ones

    std::vector<std::size_t> order(archive.members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::size_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    // A fresh Reader for each pass, once in directory order and once shuffled with a fixed seed.
    for (const auto& sequence : {order, shuffled}) {
        ZipArchive::Reader reader(archive);
        for (std::size_t i : sequence) {
            const auto& m = archive.members[i];
            SCOPED_TRACE(m.path);
            Received r;
            const auto e = zipErrorOf([&] { reader.extract(m, r.sink()); });
            EXPECT_EQ(e.has_value(), alone[i].error.has_value());
            if (e && alone[i].error) {
                EXPECT_EQ(*e, *alone[i].error);
            }
            EXPECT_EQ(r.all, alone[i].bytes);
            EXPECT_LE(r.largest, m.method == 8 ? 65536u : 1048576u);
            // For every fifth index that is not small, not encrypted and uses method 0 or 8, a
            // second extraction with a failing sink; the members that follow prove the reader
            // recovered.
            if (i % 5 == 0 && !m.isEncrypted() && (m.method == 0 || m.method == 8) && !m.path.starts_with("s/")) {
                // A sink that fails half-way leaves the reader fit for the next member.
                struct SinkFailure {};
                std::size_t calls = 0;
                try {
                    reader.extract(m, [&](std::span<const std::uint8_t>) {
                        // Throws on the first chunk; ZipError is also caught, because damaged
                        // members can fail before any chunk arrives.
                        if (++calls == 1) throw SinkFailure{};
                    });
                } catch (const SinkFailure&) {
                } catch (const ZipArchive::ZipError&) {
                }
            }
        }
    }
}

// The reader opens the archive at the first extraction that reads it; until
// then refusals need no file and a failed open is that member's failure alone.
// Once open, it keeps reading the file it opened.
TEST_F(ZipArchiveTest, ReaderOpensTheFileOnceWhenFirstNeeded) {
    const Bytes a = wordText(5000, 31), b = wordText(7000, 32);
    auto encrypted = storedMember("enc", a);
    encrypted.flags = 1;
    const Bytes bytes = buildZip({encrypted, deflatedMember("a", a), storedMember("b", b)});
    const std::string p = archiveFrom(bytes);
    const auto archive = ZipArchive::open(p);
    // The file is gone before the Reader is made.
    fs::remove(p);

    ZipArchive::Reader reader(archive);
    // The encrypted member is refused from metadata, without needing the file.
    EXPECT_EQ(expectZipError([&] { reader.extract(archive.members[0], Received().sink()); }).errorCase(), ZipErrorCase::encrypted);
    // Two attempts: a failed open is not kept, and each extraction tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Bytes out;
            reader.extract(archive.members[1], out);
            FAIL() << "extracted from a removed file";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), "ENOENT");
        }
    }
    // Restored with the same bytes, so the next extraction opens it and succeeds.
    writeBytes(p, bytes);
    Bytes out;
    reader.extract(archive.members[1], out);
    EXPECT_EQ(out, a);
    // Removed again; the Reader keeps reading the file it already opened.
    fs::remove(p);
    out.clear();
    reader.extract(archive.members[2], out);
    EXPECT_EQ(out, b);
}

// Deflated members small enough to be decoded in one call fail exactly as the
// streamed ones do (the same error, the same bytes delivered first), on both
// sides of the size where decoding switches to streaming, whether a reader
// or a single extraction reads them.
TEST_F(ZipArchiveTest, DeflatedMembersFailAlikeDecodedWholeOrStreamed) {
    enum class Damage { none, crc, sizeAbove, sizeBelow, sizeZero, cut, garbage, trailing };
    struct Row {
        Damage damage;
        std::optional<ZipErrorCase> failure;
        bool everything;  // all content delivered before the failure (or success)
    };
    const Row rows[] = {
        {Damage::none, std::nullopt, true},
        {Damage::crc, ZipErrorCase::crcMismatch, true},
        {Damage::sizeAbove, ZipErrorCase::sizeMismatch, true},
        {Damage::sizeBelow, ZipErrorCase::sizeMismatch, false},
        {Damage::sizeZero, ZipErrorCase::sizeMismatch, false},
        {Damage::cut, ZipErrorCase::truncated, false},
        {Damage::garbage, ZipErrorCase::inflate, false},
        {Damage::trailing, std::nullopt, true},
    };
    // 262,144 and 262,145 differ by one byte at 256 KiB, and the other sizes lie well below and
    // above it.
    const std::size_t sizes[] = {0, 3000, 200000, 262144, 262145, 400000};
    std::vector<RawMember> raw;
    std::vector<std::pair<Row, Bytes>> expected;
    for (const std::size_t size : sizes) {
        const Bytes content = wordText(size, static_cast<unsigned>(size % 1000));
        for (const Row& row : rows) {
            // The name carries the size and the damage number, and SCOPED_TRACE reports it.
            auto m = deflatedMember("m" + std::to_string(size) + "-" + std::to_string(int(row.damage)), content);
            switch (row.damage) {
                case Damage::none: break;
                case Damage::crc: m.crc ^= 0x80; break;
                case Damage::sizeAbove: m.sizeField += 1; break;
                // A size of 0 cannot be lowered, and that row is dropped below.
                case Damage::sizeBelow: m.sizeField = size ? m.sizeField - 1 : 0; break;
                case Damage::sizeZero: m.sizeField = 0; break;
                case Damage::cut: m.data.resize(m.data.size() / 2); break;
                case Damage::garbage: m.data = {0x07, 0x00, 0x00, 0x00}; break;
                case Damage::trailing: m.data.insert(m.data.end(), 3000, 0xEE); break;
            }
            // Recomputed after the damage, so the compressed size always matches the data as
            // changed.
            m.compressedField = static_cast<std::uint32_t>(m.data.size());
            // For empty content, sizeBelow and sizeZero would leave the member undamaged.
            if (size == 0 && (row.damage == Damage::sizeBelow || row.damage == Damage::sizeZero)) continue;  // nothing to lie about
            raw.push_back(m);
            expected.emplace_back(row, content);
        }
    }
    const auto archive = ZipArchive::open(archiveFrom(buildZip(raw)));
    ASSERT_EQ(archive.members.size(), expected.size());
    ZipArchive::Reader reader(archive);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& m = archive.members[i];
        const auto& [row, content] = expected[i];
        SCOPED_TRACE(m.path);
        for (const bool alone : {false, true}) {
            Received r;
            // Each member is read first through the shared reader and then on its own, and both
            // must give the same case.
            const auto e = zipErrorOf([&] { alone ? archive.extract(m, r.sink()) : reader.extract(m, r.sink()); });
            EXPECT_EQ(e ? std::optional(e->errorCase()) : std::nullopt, row.failure);
            // Every member is deflated, so no chunk may exceed 64 KiB.
            EXPECT_LE(r.largest, 65536u);
            EXPECT_LE(r.all.size(), m.size);
            // Whatever came before a failure is the start of the content.
            ASSERT_LE(r.all.size(), content.size());
            // Checks that the delivered bytes are a prefix of the content, for a failure as well
            // as a success.
            EXPECT_TRUE(std::equal(r.all.begin(), r.all.end(), content.begin()));
            if (row.everything) {
                EXPECT_EQ(r.all.size(), content.size());
            }
            // A zero size, or an input that does not inflate, must fail before the first chunk
            // reaches the sink.
            if (row.damage == Damage::sizeZero || row.damage == Damage::garbage) {
                EXPECT_EQ(r.calls, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace orvo
