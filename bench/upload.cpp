// Resumable upload, as whole processes: ResumableTransfer (tus) against curl
// sending the same tus requests (one POST, then one PATCH per server chunk) to
// the same tus route of the same reference server, over TLS on loopback. The
// scenario script runs the two in turn with bench/paired.py.
//
//   bench_upload --serve STATE --file PATH [--chunk BYTES] [--server-data DIR]
//       Starts the reference server and enrolls one device, then serves
//       commands written one per line to the FIFO STATE/cmd, answering each
//       on the FIFO STATE/ack:
//         next  completes and checks the last upload (if any), removes what
//               the server received, declares the file once more and writes
//               the new upload session to STATE/session.json (for us) and
//               STATE/session.sh (shell variables, for curl)
//         stop  completes and checks the last upload, prints how many
//               uploads the server verified, and ends
//       Every upload must be verified by the server with the file's SHA-256,
//       whichever side sent it; "stop" answers "failed" otherwise.
//   bench_upload --upload PATH --session STATE/session.json
//       One upload of the file by ResumableTransfer, in a process of its own
//       (the measured side); prints our peak resident memory.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "OrvoCollectorKit/Client/FileChunkSource.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Client/UploadRules.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "tests/Platform/Linux/UploadFlow.h"
#include "tests/support/ReferenceServer.h"

using namespace orvo;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& p, const std::string& text) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

// A value for a shell assignment in single quotes.
std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

int upload(const std::string& file, const std::string& sessionPath) {
    const auto session = UploadSession::fromJSON(JCS::parse(readAll(sessionPath)));
    CurlHTTPSession::Settings settings;
    settings.extraCAFile = readAll(fs::path(sessionPath).parent_path() / "ca-path");
    auto http = std::make_shared<CurlHTTPSession>(settings);
    const FileChunkSource source(file);
    ResumableTransfer(http).upload(source, session);
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("upload: done, peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

int serve(const fs::path& state, const std::string& file, long long chunk, const std::string& serverData) {
    test::ReferenceServerOptions options;
    options.uploadMode = "tus";
    options.chunkSize = chunk;
    if (!serverData.empty()) options.extraArguments = {"--data-dir", serverData};
    test::ReferenceServer server(options);
    // No body copies kept; every declared copy of the file is needed, even once
    // an earlier one was verified.
    server.configure(R"({"record_body_limit":0,"dispositions":{"default":"needed"}})");
    CurlHTTPSession::Settings settings;
    settings.extraCAFile = server.caFile();
    auto http = std::make_shared<CurlHTTPSession>(settings);
    test::UploadFlow flow(server, http, "xzr_Bench-1");
    const auto [sha256, size] = test::fileSHA256(file);
    writeAll(state / "ca-path", server.caFile());

    struct Pending {
        std::string manifestID;
        std::string sessionID;
    };
    std::optional<Pending> pending;
    int verified = 0, failed = 0;
    auto completeLast = [&] {
        if (!pending) return;
        CompleteBody complete;
        complete.uploadSessionId = pending->sessionID;
        try {
            const auto answer = flow.client().completeUpload(pending->manifestID, 0, complete);
            if (answer.transferStatus == "verified" && answer.serverSha256 == sha256)
                ++verified;
            else
                ++failed;
        } catch (const std::exception& e) {
            std::cerr << "upload: completing an upload failed: " << e.what() << "\n";
            ++failed;
        }
        pending.reset();
        // What the server received and assembled would fill the tmpfs run by run.
        if (!serverData.empty())
            for (const char* sub : {"tus", "objects"})
                if (fs::exists(fs::path(serverData) / sub))
                    for (const auto& f : fs::directory_iterator(fs::path(serverData) / sub)) fs::remove(f.path());
    };

    std::printf("upload: %s, %lld bytes, tus chunk %lld bytes, TLS on loopback; serving in %s\n", file.c_str(),
                static_cast<long long>(size), chunk, state.c_str());
    std::fflush(stdout);
    for (;;) {
        std::string command;
        {
            std::ifstream cmd(state / "cmd");  // blocks until a writer comes
            std::getline(cmd, command);
        }
        std::string answer = "ok";
        if (command == "next") {
            completeLast();
            const std::string manifestID = flow.declare(size, sha256);
            const UploadSession session = flow.client().beginUpload(manifestID, 0);
            pending = Pending{manifestID, session.uploadSessionId};
            writeAll(state / "session.json", JCS::canonicalString(session.toJSON()));
            std::string sh;
            sh += "endpoint=" + shellQuoted(*session.endpoint) + "\n";
            sh += "signature=" + shellQuoted(*session.signature) + "\n";
            sh += "metadata=" + shellQuoted(UploadRules::uploadMetadata(session)) + "\n";
            sh += "chunk=" + std::to_string(session.chunkSizeBytes) + "\n";
            sh += "size=" + std::to_string(size) + "\n";
            sh += "origin=" + shellQuoted(server.origin()) + "\n";
            sh += "ca=" + shellQuoted(server.caFile()) + "\n";
            writeAll(state / "session.sh", sh);
        } else if (command == "stop") {
            completeLast();
            std::printf("upload: the server verified %d uploads by their SHA-256, %d failed\n", verified, failed);
            answer = failed == 0 && verified > 0 ? "ok" : "failed";
        } else {
            answer = "unknown command";
        }
        {
            std::ofstream ack(state / "ack");
            ack << answer << "\n";
        }
        if (command == "stop") return answer == "ok" ? 0 : 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string file, sessionPath, state, serverData;
    long long chunk = 8 * 1024 * 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--file" || a == "--upload") file = argv[i + 1];
        else if (a == "--session") sessionPath = argv[i + 1];
        else if (a == "--serve") state = argv[i + 1];
        else if (a == "--chunk") chunk = std::stoll(argv[i + 1]);
        else if (a == "--server-data") serverData = argv[i + 1];
    }
    // Stops the server cleanly (its destructor) whatever fails.
    try {
        if (!file.empty() && !sessionPath.empty()) return upload(file, sessionPath);
        if (!file.empty() && !state.empty()) return serve(state, file, chunk, serverData);
    } catch (const std::exception& e) {
        std::cerr << "upload: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: bench_upload --serve STATE --file PATH [--chunk BYTES] [--server-data DIR]\n"
                 "       bench_upload --upload PATH --session STATE/session.json\n";
    return 2;
}
