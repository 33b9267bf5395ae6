// Splitting an mbox file into its messages, as whole processes
// (bench/scenarios/mbox.sh compares them with formail and Python's mailbox).
//   bench_mbox --split FILE          the platform's reader (GMime) finds each
//                                    message; its bytes are read and unquoted
//                                    as the Mail source stages them, then
//                                    dropped
//   bench_mbox --collect HOME STAGING
//                                    the Mail source over HOME (its ~/mbox):
//                                    every message staged as an .eml file,
//                                    hashed and its headers read
// Each prints the number of messages and the rate.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "tests/support/DiskSourceContext.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::uint64_t messages, std::uint64_t bytes, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s %llu messages, %llu bytes in %.3f s (%.0f messages/s, %.1f MB/s)\n", what,
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes), seconds,
                messages / seconds, bytes / seconds / 1e6);
}

int split(const char* path) {
    const auto start = Clock::now();
    const orvo::FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        std::perror(path);
        return 1;
    }
    std::uint64_t messages = 0, bytes = 0;
    std::vector<char> buffer(1 << 20);
    std::string out;
    orvo::GMimeMboxReader().read(file.get(), [&](const orvo::MboxMessage& m) {
        ++messages;
        orvo::MboxUnquoter unquoter;
        bool separator = true;
        for (std::int64_t at = m.separatorOffset; at < m.end;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(m.end - at, buffer.size()));
            const ssize_t n = ::pread(file.get(), buffer.data(), want, at);
            if (n <= 0) break;
            at += n;
            std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (separator) {
                const std::size_t lineEnd = chunk.find('\n');
                if (lineEnd == std::string_view::npos) continue;
                chunk.remove_prefix(lineEnd + 1);
                separator = false;
            }
            out.clear();
            unquoter.feed(chunk, out);
            bytes += out.size();
        }
        out.clear();
        unquoter.finish(out);
        bytes += out.size();
    });
    report("split", messages, bytes, start);
    return 0;
}

int collect(const char* home, const char* staging) {
    const auto start = Clock::now();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    orvo::SourceContext context =
        orvo::test::diskSourceContext(home, staging, [counter] { return "m" + std::to_string(++*counter); });
    const orvo::SourceOutput out = orvo::CollectorSources::collect(orvo::CollectorSourceKind::mail, context, {});
    std::uint64_t messages = 0, bytes = 0;
    for (const orvo::ManifestEntry& e : out.entries) {
        if (e.source.kind != "mail") continue;
        ++messages;
        bytes += static_cast<std::uint64_t>(e.size.value_or(0));
    }
    report("collect", messages, bytes, start);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--split") == 0) return split(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--collect") == 0) return collect(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_mbox --split FILE | --collect HOME STAGING\n");
    return 2;
}
