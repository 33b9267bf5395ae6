#include "OrvoCollectorAgent/Index/ExtractionWorker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// zlib's deflate of `size` bytes of `fill`, fed in slices so the input is never whole in memory.
std::string deflated(std::uint64_t size, char fill) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const std::string slice(1 << 20, fill);
    std::string out;
    char buffer[1 << 16];
    std::uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, slice.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
        z.avail_in = static_cast<uInt>(take);
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string deflatedText(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A PDF whose pages share one content stream, with its cross-reference table.
std::string pdf(const std::string& contentStream, const std::string& filters, int pages) {
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back("<< /Length " + std::to_string(contentStream.size()) + filters + " >>\nstream\n" + contentStream +
                      "\nendstream");
    for (int i = 0; i < pages; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                          "/Resources << /Font << /F1 3 0 R >> >> >>");
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A 1-bit grey PNG of random pixels, written by Python's zlib.
void writeNoisePNG(const fs::path& at, int width, int height) {
    const std::string script =
        "import os, struct, sys, zlib\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
        "row = (w + 7) // 8\n"
        "raw = b''.join(b'\\x00' + os.urandom(row) for _ in range(h))\n"
        "def chunk(t, d):\n"
        "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
        "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0))\n"
        "png += chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b'')\n"
        "open(sys.argv[1], 'wb').write(png)\n";
    const auto r = test::runProcess({"python3", "-c", script, at.string(), std::to_string(width),
                                     std::to_string(height)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

struct Opened {
    int fd;
    explicit Opened(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) { EXPECT_GE(fd, 0) << p; }
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

class ExtractionWorkerTest : public ::testing::Test {
protected:
    test::TempDir dir;

    ExtractionWorker::Options options(int cpuSeconds = 30) {
        ExtractionWorker::Options o;
        o.program = ExtractionWorker::programBesideThisOne();
        o.limits.cpuSeconds = cpuSeconds;
        o.crashTrigger = true;
        return o;
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        test::writeFile(dir / name, bytes);
        return dir / name;
    }
    ExtractionWorker::Outcome extract(ExtractionWorker& worker, const fs::path& p, const std::string& name,
                                      std::optional<std::string> mime = std::nullopt) {
        Opened file(p);
        return worker.extract(file.fd, name, mime);
    }
};

TEST_F(ExtractionWorkerTest, TheWorkerReadsTheHandedFilesOfEveryFormat) {
    ASSERT_TRUE(fs::exists(ExtractionWorker::programBesideThisOne()));
    ExtractionWorker worker(options());
    const std::string content = "BT /F1 12 Tf 72 700 Td (quarterly budget) Tj ET";
    std::string everyByte;
    for (int round = 0; round < 16; ++round)
        for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    const struct {
        std::string name;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"notes.txt", "plain words\n", "plain words"},
        {"page.html", "<p>hello <b>there</b></p><script>x()</script>", "hello there"},
        {"report.pdf", pdf(content, "", 1), "quarterly budget"},
        {"squeezed.pdf", pdf(deflatedText(content), " /Filter /FlateDecode", 2), "quarterly budget"},
        {"letter.rtf", "{\\rtf1\\ansi Dear {\\b custodian}\\par}", "Dear custodian"},
        {"unknown.bin", "\x01\x02", std::nullopt},
        {"not-text.txt", everyByte, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto outcome = extract(worker, write(c.name, c.bytes), c.name);
        EXPECT_EQ(outcome.status, c.text ? ExtractionWorker::Status::text : ExtractionWorker::Status::none) << c.name;
        if (c.text && outcome.text) {
            EXPECT_NE(outcome.text->find(*c.text), std::string::npos) << c.name << ": " << *outcome.text;
        }
    }
    EXPECT_EQ(worker.restarts(), 0);
}

// Each hostile document ends within the limits: the item gets no text, the
// worker is started again, and the next item is read as before.
TEST_F(ExtractionWorkerTest, HostileDocumentsEndWithinTheLimitsAndTheWorkerComesBack) {
    // The crafted document: two Flate filters over a content stream that
    // inflates to 256 MiB, drawn by ten pages.
    const std::string bomb = deflated(std::uint64_t(256) << 20, ' ');
    const fs::path bombPDF = write("bomb.pdf", pdf(deflatedText(bomb), " /Filter [/FlateDecode /FlateDecode]", 10));
    ASSERT_LT(fs::file_size(bombPDF), 64u * 1024);
    const fs::path noise = dir / "noise.png";
    writeNoisePNG(noise, 6000, 6000);  // 36 megapixels, under the recogniser's cap
    const fs::path crash = write("orvo-crash-worker.txt", "any");
    const fs::path fine = write("fine.txt", "still here");

    ExtractionWorker::Options o = options(2);
    o.ocr = true;
    ExtractionWorker worker(o);
    const struct {
        fs::path file;
        std::string name;
        std::vector<std::string> limits;
    } cases[] = {
        {bombPDF, "bomb.pdf", {"cpu", "time"}},
        {noise, "noise.png", {"cpu", "time", "memory"}},
        {crash, "orvo-crash-worker.txt", {"crash"}},
    };
    int restarts = 0;
    for (const auto& c : cases) {
        const auto outcome = extract(worker, c.file, c.name);
        EXPECT_EQ(outcome.status, ExtractionWorker::Status::overLimit) << c.name;
        EXPECT_NE(std::find(c.limits.begin(), c.limits.end(), outcome.limit), c.limits.end())
            << c.name << ": " << outcome.limit;
        const auto after = extract(worker, fine, "fine.txt");
        EXPECT_EQ(after.text, std::optional<std::string>("still here")) << "after " << c.name;
        EXPECT_EQ(worker.restarts(), ++restarts) << c.name;
    }
}

TEST_F(ExtractionWorkerTest, TextBeyondTheOutputLimitIsRefused) {
    ExtractionWorker::Options o = options();
    o.limits.textBytes = 16;
    ExtractionWorker worker(o);
    const auto outcome = extract(worker, write("long.txt", std::string(100, 'x')), "long.txt");
    EXPECT_EQ(outcome.status, ExtractionWorker::Status::overLimit);
    EXPECT_EQ(outcome.limit, "output");
    EXPECT_EQ(extract(worker, write("short.txt", "short"), "short.txt").text, std::optional<std::string>("short"));
    EXPECT_EQ(worker.restarts(), 0);
}

// Requests and replies of every size cross whole, one after another on the
// same worker: the longest name with the longest MIME type, no MIME type, an
// empty name, and texts far larger than the socket's buffer.
TEST_F(ExtractionWorkerTest, MessagesOfEverySizeCrossWhole) {
    ExtractionWorker worker(options());
    std::string large;
    while (large.size() < (3u << 20)) large += "evidence " + std::to_string(large.size()) + "\n";
    large += "end";
    const std::string longName = std::string(4096 - 4, 'n') + ".txt";
    const struct {
        std::string name;
        std::optional<std::string> mime;
        std::string bytes;
    } cases[] = {
        {longName, std::string(4096, 'm'), "one word"},
        {"large.txt", std::nullopt, large},
        {"", std::string("text/plain"), "no name"},
        {"small.txt", std::nullopt, "x"},
        {"large-again.txt", std::string("text/plain"), large + " again"},
        {longName, std::nullopt, "last"},
    };
    for (const auto& c : cases) {
        const auto outcome = extract(worker, write("file", c.bytes), c.name, c.mime);
        ASSERT_EQ(outcome.status, ExtractionWorker::Status::text) << c.name.size();
        EXPECT_EQ(outcome.text, std::optional<std::string>(c.bytes)) << c.name.size();
    }
    EXPECT_EQ(worker.restarts(), 0);
}

// Several requests are with the worker at once. When it dies on one of them,
// that item alone meets the limit; the requests it had taken but not answered
// go to the next worker, and each outcome stays with its own item.
TEST_F(ExtractionWorkerTest, AWorkerThatDiesMidBatchLeavesNoItemOfTheBatchBehind) {
    ExtractionWorker worker(options());
    const std::size_t count = ExtractionWorker::requestsAhead * 2 + 3;
    const std::vector<std::size_t> crashAt = {2, ExtractionWorker::requestsAhead + 1, count - 1};
    std::vector<std::unique_ptr<Opened>> files;
    std::vector<ExtractionWorker::Request> requests;
    for (std::size_t i = 0; i < count; ++i) {
        const bool crash = std::find(crashAt.begin(), crashAt.end(), i) != crashAt.end();
        const std::string name = (crash ? "orvo-crash-worker-" : "item-") + std::to_string(i) + ".txt";
        files.push_back(std::make_unique<Opened>(write(name, "text of " + std::to_string(i))));
        requests.push_back({files.back()->fd, name, i % 2 ? std::optional<std::string>("text/plain") : std::nullopt});
    }
    const auto outcomes = worker.extractMany(requests);
    ASSERT_EQ(outcomes.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::find(crashAt.begin(), crashAt.end(), i) != crashAt.end()) {
            EXPECT_EQ(outcomes[i].status, ExtractionWorker::Status::overLimit) << i;
            EXPECT_EQ(outcomes[i].limit, "crash") << i;
        } else {
            EXPECT_EQ(outcomes[i].text, std::optional<std::string>("text of " + std::to_string(i))) << i;
        }
    }
    EXPECT_EQ(worker.restarts(), 2);  // the last crash left no item for a new worker
    // The worker of the next item is a new one, answering that item.
    EXPECT_EQ(extract(worker, write("after.txt", "after"), "after.txt").text, std::optional<std::string>("after"));
    EXPECT_EQ(worker.restarts(), 3);
}

// A stop asked before an item ends the batch there; the replies to what the
// worker had already taken are read and dropped, so the next request gets its
// own answer, from the same worker.
TEST_F(ExtractionWorkerTest, AStopMidBatchLeavesTheWorkerAnsweringTheNextRequest) {
    ExtractionWorker worker(options());
    std::vector<std::unique_ptr<Opened>> files;
    std::vector<ExtractionWorker::Request> requests;
    for (std::size_t i = 0; i < ExtractionWorker::requestsAhead + 4; ++i) {
        const std::string name = "item-" + std::to_string(i) + ".txt";
        files.push_back(std::make_unique<Opened>(write(name, "text of " + std::to_string(i))));
        requests.push_back({files.back()->fd, name, std::nullopt});
    }
    for (const std::size_t stopBefore : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        std::size_t asked = 0;
        const auto outcomes = worker.extractMany(requests, [&] { return asked++ == stopBefore; });
        ASSERT_EQ(outcomes.size(), stopBefore);
        EXPECT_EQ(asked, stopBefore + 1);
        for (std::size_t i = 0; i < stopBefore; ++i)
            EXPECT_EQ(outcomes[i].text, std::optional<std::string>("text of " + std::to_string(i))) << i;
        const std::string next = "next after " + std::to_string(stopBefore);
        EXPECT_EQ(extract(worker, write("next.txt", next), "next.txt").text, std::optional<std::string>(next));
    }
    EXPECT_EQ(worker.restarts(), 0);
}

TEST_F(ExtractionWorkerTest, WithoutAWorkerProgramNothingIsExtractedHere) {
    ExtractionWorker::Options o = options();
    o.program = (dir / "missing-worker").string();
    ExtractionWorker worker(o);
    const auto outcome = extract(worker, write("a.txt", "words"), "a.txt");
    EXPECT_NE(outcome.status, ExtractionWorker::Status::text);
}

ManifestEntry fileEntry(std::string id, const fs::path& path) {
    return ManifestEntry({.entryId = std::move(id), .observation = "present", .source = EntrySource{"file", "fs"}, .locator = path.string(), .size = 5, .sha256 = std::string(64, 'a'), .tier = Tier::T1});
}

// Through the feeder: an item over a limit is indexed by its name only, and
// said once; the other items keep their text.
TEST_F(ExtractionWorkerTest, AnItemOverALimitIsIndexedByNameOnlyAndSaidOnce) {
    auto worker = std::make_shared<ExtractionWorker>(options(2));
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> notices;
    IndexFeeder feeder(worker, [&](const std::string& id, const std::string& limit) {
        std::lock_guard held(lock);
        notices.emplace_back(id, limit);
    });
    const fs::path crash = write("orvo-crash-worker.txt", "any");
    const fs::path fine = write("fine.txt", "kept words");
    const auto crashed = feeder.item(fileEntry("e-1", crash), std::nullopt);
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->text, "orvo-crash-worker.txt");
    EXPECT_EQ(crashed->title, std::optional<std::string>("orvo-crash-worker.txt"));
    const auto kept = feeder.item(fileEntry("e-2", fine), std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "kept words");
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{"e-1", "crash"}}));
    EXPECT_EQ(worker->restarts(), 1);
}

// A worker program that cannot run is found out by one start: every item of
// the batch is then indexed by its name only, and no other start is tried.
TEST_F(ExtractionWorkerTest, AWorkerThatCannotRunIsTriedOnceAndTheBatchIsIndexedByName) {
    using Why = ExtractionWorker::Unavailable;
    const fs::path starts = dir / "starts";
    const fs::path notExecutable = write("not-executable", "#!/bin/sh\nexit 0\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    // Runs, notes the start, and dies before its hello (as with a library it cannot load).
    const fs::path diesAtOnce = write("dies-at-once", "#!/bin/sh\necho started >> '" + starts.string() + "'\nexit 127\n");
    fs::permissions(diesAtOnce, fs::perms::owner_all);
    struct Case {
        fs::path program;
        Why why;
    };
    const std::vector<Case> cases = {
        {dir / "missing-worker", Why::missing},
        {notExecutable, Why::notPermitted},
        {diesAtOnce, Why::exited},
    };
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) files.push_back(write("doc-" + std::to_string(i) + ".txt", "words of " + std::to_string(i)));
    for (const Case& c : cases) {
        ExtractionWorker::Options o = options();
        o.program = c.program.string();
        auto worker = std::make_shared<ExtractionWorker>(o);
        std::vector<std::string> limits;
        IndexFeeder feeder(worker, [&](const std::string&, const std::string& limit) { limits.push_back(limit); });
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto item = feeder.item(fileEntry("e-" + std::to_string(i), files[i]), std::nullopt);
            ASSERT_TRUE(item) << c.program;
            EXPECT_EQ(item->text, files[i].filename().string()) << c.program;
        }
        EXPECT_EQ(worker->unavailable(), c.why) << c.program;
        EXPECT_EQ(worker->startAttempts(), 1) << c.program;
        EXPECT_EQ(worker->restarts(), 0) << c.program;
        EXPECT_EQ(limits, std::vector<std::string>(files.size(), "unavailable")) << c.program;
    }
    EXPECT_EQ(test::readFile(starts), "started\n");
}

// A worker that cannot start holds for the rest of its indexing run (one start,
// said once), and each later run tries the program again: still broken, it is
// said once more; mended meanwhile (installed, or no longer dying at once), the
// items get their text.
TEST_F(ExtractionWorkerTest, AWorkerThatCouldNotStartIsTriedAgainInTheNextRun) {
    using Why = ExtractionWorker::Unavailable;
    const std::string real = ExtractionWorker::programBesideThisOne();
    struct Case {
        std::string broken;  // the program's script while broken; empty: no program at all
        Why why;
    };
    const std::vector<Case> cases = {
        {"", Why::missing},
        {"#!/bin/sh\nexit 127\n", Why::exited},
    };
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) files.push_back(write("doc-" + std::to_string(i) + ".txt", "words of " + std::to_string(i)));
    for (const Case& c : cases) {
        const fs::path program = dir / ("worker-" + std::to_string(int(c.why)));
        if (!c.broken.empty()) {
            test::writeFile(program, c.broken);
            fs::permissions(program, fs::perms::owner_all);
        }
        ExtractionWorker::Options o = options();
        o.program = program.string();
        auto worker = std::make_shared<ExtractionWorker>(o);
        int said = 0;
        IndexFeeder feeder(worker, [&](const std::string&, const std::string& limit) {
            if (limit == "unavailable" && worker->unavailableToSay()) ++said;
        });
        // A run over the files gives their texts.
        const auto run = [&]() {
            worker->beginRun();
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < files.size(); ++i) {
                const auto item = feeder.item(fileEntry("e-" + std::to_string(i), files[i]), std::nullopt);
                texts.push_back(item ? item->text : "no item");
            }
            return texts;
        };
        std::vector<std::string> names, words;
        for (std::size_t i = 0; i < files.size(); ++i) {
            names.push_back(files[i].filename().string());
            words.push_back("words of " + std::to_string(i));
        }

        EXPECT_EQ(run(), names) << c.broken;
        EXPECT_EQ(worker->unavailable(), c.why) << c.broken;
        EXPECT_EQ(worker->startAttempts(), 1) << c.broken;
        EXPECT_EQ(said, 1) << c.broken;

        EXPECT_EQ(run(), names) << c.broken;
        EXPECT_EQ(worker->startAttempts(), 2) << c.broken;
        EXPECT_EQ(said, 2) << c.broken;

        // Mended between runs: the real worker under the same name.
        test::writeFile(program, "#!/bin/sh\nexec '" + real + "' \"$@\"\n");
        fs::permissions(program, fs::perms::owner_all);
        EXPECT_EQ(run(), words) << c.broken;
        EXPECT_EQ(worker->unavailable(), Why::none) << c.broken;
        EXPECT_EQ(worker->startAttempts(), 3) << c.broken;
        EXPECT_EQ(said, 2) << c.broken;
    }
}

// What the image and document libraries print while reading a damaged file
// (libpng's chunk warnings, the recogniser's guesses at a resolution, a PDF
// parser's syntax errors) is nothing a custodian can act on: none of it
// reaches the standard error the worker was started with.
TEST_F(ExtractionWorkerTest, LibraryWarningsNeverReachTheTerminal) {
    // A white 8-bit grey PNG without a resolution whose text chunk has a wrong
    // checksum: libpng warns and reads on, the recogniser guesses a resolution.
    const std::string script =
        "import struct, sys, zlib\n"
        "w, h = 200, 60\n"
        "raw = b''.join(b'\\x00' + b'\\xff' * w for _ in range(h))\n"
        "def chunk(t, d, crc=None):\n"
        "    c = zlib.crc32(t + d) & 0xffffffff if crc is None else crc\n"
        "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', c)\n"
        "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))\n"
        "png += chunk(b'tEXt', b'Comment\\x00damaged', 0x12345678)\n"
        "png += chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b'')\n"
        "open(sys.argv[1], 'wb').write(png)\n";
    const fs::path image = dir / "scan.png";
    const auto made = test::runProcess({"python3", "-c", script, image.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::string broken = pdf("BT /F1 12 Tf 72 700 Td (kept words) Tj ET", "", 1);
    broken.replace(broken.find("xref"), 4, "xrfe");  // the parser complains and rebuilds the table
    const fs::path document = write("broken.pdf", broken);

    // The worker inherits this process's standard error, caught in a file.
    const fs::path caught = dir / "stderr.txt";
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    std::vector<ExtractionWorker::Outcome> outcomes;
    {
        ExtractionWorker::Options o = options();
        o.ocr = true;
        ExtractionWorker worker(o);
        outcomes.push_back(extract(worker, image, "scan.png"));
        outcomes.push_back(extract(worker, document, "broken.pdf"));
    }  // the worker has ended here
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    EXPECT_NE(outcomes[0].status, ExtractionWorker::Status::overLimit);
    EXPECT_NE(outcomes[0].status, ExtractionWorker::Status::unavailable);
    ASSERT_TRUE(outcomes[1].text.has_value());
    EXPECT_NE(outcomes[1].text->find("kept words"), std::string::npos) << *outcomes[1].text;
    EXPECT_EQ(test::readFile(caught), "");
}

}  // namespace
}  // namespace orvo
