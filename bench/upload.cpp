// Resumable upload throughput: one large file sent by ResumableTransfer (tus,
// streamed PATCH bodies) to the reference collection server over TLS on
// loopback, beside `curl -T` of the same file to the same server's plain PUT
// route (/raw/{name}). Also our peak resident memory during the upload.
//
//   bench_upload --file PATH [--chunk BYTES] [--runs N] [--server-data DIR]
//
// --server-data puts what the server receives in DIR (the scenario uses a
// tmpfs folder, so disk write-back of the received copies does not time the run);
// received tus uploads are removed after each run.
//
// Two more lines separate client from server costs: one streamed PUT of the
// whole file through our HTTP seam to the plain route, and `curl -X PATCH -T` of
// the whole file as a single tus PATCH to the same tus route that we use.
//
// Prints one line per run and a summary; the SHA-256 the server computes is
// checked against the file's for both sides.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Client/UploadRules.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/Platform/Linux/UploadFlow.h"
#include "tests/support/ReferenceServer.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident set size of this process since the last reset, in KiB.
long peakRSSKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int run(int argc, char** argv) {
    std::string file;
    long long chunk = 8 * 1024 * 1024;
    int runs = 3;
    std::string serverData;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--file") file = argv[i + 1];
        else if (a == "--chunk") chunk = std::stoll(argv[i + 1]);
        else if (a == "--runs") runs = std::stoi(argv[i + 1]);
        else if (a == "--server-data") serverData = argv[i + 1];
    }
    if (file.empty()) {
        std::cerr << "usage: bench_upload --file PATH [--chunk BYTES] [--runs N]\n";
        return 2;
    }

    test::ReferenceServerOptions options;
    options.uploadMode = "tus";
    options.chunkSize = chunk;
    if (!serverData.empty()) options.extraArguments = {"--data-dir", serverData};
    test::ReferenceServer server(options);
    // Both routes keep no body copies; every declared copy of the file is needed,
    // even once one was verified.
    server.configure(R"({"record_body_limit":0,"dispositions":{"default":"needed"}})");
    CurlHTTPSession::Settings settings;
    settings.extraCAFile = server.caFile();
    auto http = std::make_shared<CurlHTTPSession>(settings);
    test::UploadFlow flow(server, http, "xzr_Bench-1");

    const auto [sha256, size] = test::fileSHA256(file);
    const FileChunkSource source(file);
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("upload: %s, %lld bytes, tus chunk %lld bytes, TLS on loopback\n", file.c_str(),
                static_cast<long long>(size), chunk);

    double bestOurs = 1e30, bestCurl = 1e30, bestSeam = 1e30, bestCurlPatch = 1e30;
    long peakKiB = 0;
    for (int run = 1; run <= runs; ++run) {
        // Ours: a fresh manifest entry each run (a verified digest would be "held").
        const std::string manifestID = flow.declare(size, sha256);
        const UploadSession session = flow.client().beginUpload(manifestID, 0);
        ResumableTransfer transfer(http);
        resetPeakRSS();
        const auto start = Clock::now();
        transfer.upload(source, session);
        const double ours = seconds(Clock::now() - start);
        peakKiB = std::max(peakKiB, peakRSSKiB());
        if (run == runs) {
            CompleteBody complete;
            complete.uploadSessionId = session.uploadSessionId;
            const auto verified = flow.client().completeUpload(manifestID, 0, complete);
            if (verified.transferStatus != "verified" || verified.serverSha256 != sha256) {
                std::cerr << "upload: the server did not verify our upload\n";
                return 1;
            }
        }

        // Our HTTP seam alone: the whole file in one streamed PUT to the plain route.
        double seam = 0;
        {
            HTTPRequest put;
            put.method = "PUT";
            put.url = server.origin() + "/raw/seam";
            auto reader = source.openRange(0, size);
            put.streamingBody = HTTPStreamingBody{static_cast<std::uint64_t>(size),
                                                  [&](std::uint8_t* b, std::size_t n) { return reader->readSome(b, n); }};
            const auto seamStart = Clock::now();
            const auto answer = http->perform(put);
            seam = seconds(Clock::now() - seamStart);
            if (answer.status != 201) {
                std::cerr << "upload: plain PUT through the seam failed\n";
                return 1;
            }
        }

        // curl as a tus client of the same route: the whole file in one PATCH.
        double curlPatch = 0;
        {
            const UploadSession other = flow.client().beginUpload(flow.declare(size, sha256), 0);
            HTTPRequest create;
            create.method = "POST";
            create.url = *other.endpoint;
            create.headers = {{"Tus-Resumable", "1.0.0"},
                              {"x-signature", *other.signature},
                              {"Upload-Length", std::to_string(size)},
                              {"Upload-Metadata", UploadRules::uploadMetadata(other)}};
            const auto created = http->perform(create);
            const auto location = URL::parse(*other.endpoint)->resolve(created.headers.value("Location").value_or(""));
            if (created.status != 201 || !location) {
                std::cerr << "upload: tus creation for curl failed\n";
                return 1;
            }
            const auto patchStart = Clock::now();
            const auto r = test::runProcess({"curl", "-sS", "--fail", "--cacert", server.caFile(), "-X", "PATCH", "-T",
                                             file, "-H", "Tus-Resumable: 1.0.0", "-H", "x-signature: " + *other.signature,
                                             "-H", "Content-Type: application/offset+octet-stream", "-H",
                                             "Upload-Offset: 0", location->text()});
            curlPatch = seconds(Clock::now() - patchStart);
            if (r.exitCode != 0) {
                std::cerr << "upload: curl PATCH failed: " << r.err << "\n";
                return 1;
            }
        }

        // curl -T of the same file to the plain PUT route.
        const auto curlStart = Clock::now();
        const auto result = test::runProcess({"curl", "-sS", "--fail", "--cacert", server.caFile(), "-T", file,
                                              server.origin() + "/raw/curl"});
        const double viaCurl = seconds(Clock::now() - curlStart);
        if (result.exitCode != 0 || result.out.find(sha256) == std::string::npos) {
            std::cerr << "upload: curl failed: " << result.err << result.out << "\n";
            return 1;
        }
        std::printf("run %d: ours (tus) %.1f MiB/s, curl -T to PUT route %.1f MiB/s; one PUT through our seam %.1f MiB/s, "
                    "curl one tus PATCH %.1f MiB/s\n",
                    run, mib / ours, mib / viaCurl, mib / seam, mib / curlPatch);
        bestSeam = std::min(bestSeam, seam);
        if (!serverData.empty())
            for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(serverData) / "tus"))
                std::filesystem::remove(f.path());
        bestCurlPatch = std::min(bestCurlPatch, curlPatch);
        bestOurs = std::min(bestOurs, ours);
        bestCurl = std::min(bestCurl, viaCurl);
    }
    std::printf("best: ours %.1f MiB/s, curl -T %.1f MiB/s, ratio %.2f; our peak RSS during upload %.1f MiB\n",
                mib / bestOurs, mib / bestCurl, bestCurl / bestOurs, static_cast<double>(peakKiB) / 1024.0);
    std::printf("best: one PUT through our seam %.1f MiB/s (ratio to curl -T %.2f); curl one tus PATCH %.1f MiB/s "
                "(ours to it %.2f)\n",
                mib / bestSeam, bestCurl / bestSeam, mib / bestCurlPatch, bestCurlPatch / bestOurs);
    return 0;
}

int main(int argc, char** argv) {
    // Stops the server cleanly (its destructor) whatever fails.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "upload: " << e.what() << "\n";
        return 1;
    }
}
