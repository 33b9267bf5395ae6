// ZIP extraction and CRC-32.
//   bench_zip --extract ARCHIVE   extracts every member to a discarding sink
//                                 through one ZipArchive::Reader, as the export
//                                 splitter does (the counterpart of
//                                 `unzip -p ARCHIVE > /dev/null`)
//   bench_zip [benchmark flags]   CRC-32 against zlib's crc32 and libdeflate's
//                                 libdeflate_crc32 on the same buffers
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "OrvoCollectorKit/Formats/CRC32.h"
#include "OrvoCollectorKit/Formats/ZipArchive.h"

namespace {

orvo::Bytes randomBuffer(std::size_t n) {
    std::mt19937_64 rng(42);
    orvo::Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

void BM_CRC32_Ours(benchmark::State& state) {
    const auto data = randomBuffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(orvo::CRC32::checksum(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32_Zlib(benchmark::State& state) {
    const auto data = randomBuffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32_Libdeflate(benchmark::State& state) {
    const auto data = randomBuffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 64 bytes: a short update, where call overhead shows; then page, inflater
// output and read-chunk sizes.
BENCHMARK(BM_CRC32_Ours)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_CRC32_Zlib)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_CRC32_Libdeflate)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);

int extractAll(const char* path) {
    const auto start = std::chrono::steady_clock::now();
    const auto archive = orvo::ZipArchive::open(path);
    orvo::ZipArchive::Reader reader(archive);  // as the export splitter reads an archive
    std::uint64_t bytes = 0, members = 0;
    for (const auto& m : archive.members) {
        if (m.isDirectory()) continue;
        reader.extract(m, [&](std::span<const std::uint8_t> chunk) { bytes += chunk.size(); });
        ++members;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("extracted %llu members, %llu bytes in %.3f s (%.1f MB/s)\n", static_cast<unsigned long long>(members),
                static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--extract") == 0) return extractAll(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
