// Wire core: strict parse + canonical serialisation beside nlohmann::json
// parse + dump on the same documents, the digest of a record, and signing.
#include <benchmark/benchmark.h>

#include <random>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define ORVO_HAVE_NLOHMANN 1
#endif

using namespace orvo;

namespace {

// A manifest-like entry: the shape that dominates what the collector writes.
JSONValue entry(std::mt19937_64& rng, int i) {
    std::string path = "/Users/alice/Documents/Projects/Matter " + std::to_string(i % 37) + "/Dr\xC3\xA4" "ft " +
                       std::to_string(i) + (i % 5 ? ".docx" : ".pdf");
    std::string sha(64, '0');
    for (char& c : sha) c = "0123456789abcdef"[rng() % 16];
    return JSONObject{
        {"ordinal", i},
        {"entry_id", UUIDv7::generate(1700000000000ULL + static_cast<std::uint64_t>(i), [&] { return rng(); })},
        {"observation", "present"},
        {"source", JSONObject{{"kind", "files"}, {"provider", "fs"}}},
        {"locator", path},
        {"provider_ids", nullptr},
        {"size", static_cast<std::int64_t>(rng() % 50000000)},
        {"sha256", sha},
        {"mime", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"tier", "T2"},
        {"times", JSONObject{{"created", "2023-11-14T22:13:20Z"}, {"modified", "2024-01-02T03:04:05.123Z"}, {"changed", nullptr}}},
        {"xattrs", JSONValue::Array{JSONObject{{"name", "com.apple.quarantine"}, {"raw_sha256", sha}, {"raw_b64", "MDA4MTs2NTQzMjE7U2FmYXJpOw"}}}},
        {"parent_entry_id", nullptr},
        {"record", nullptr},
        {"flags", JSONValue::Array{"derived"}},
    };
}

struct Documents {
    std::string manifest;  // 2000 entries
    std::string small;     // one entry
    JSONValue record;
    Documents() {
        std::mt19937_64 rng(42);
        JSONValue::Array entries;
        for (int i = 0; i < 2000; ++i) entries.push_back(entry(rng, i));
        JSONValue doc = JSONObject{{"spec", "quintar-collector/1"}, {"kind", "walk"}, {"sequence", 7}, {"entries", JSONValue(entries)}};
        manifest = JCS::canonicalString(doc);
        record = entry(rng, 1);
        small = JCS::canonicalString(record);
    }
};

const Documents& documents() {
    static const Documents d;
    return d;
}

const std::string& pick(int which) { return which == 0 ? documents().manifest : documents().small; }

void BM_JCS_ParseCanonical(benchmark::State& state) {
    const std::string& text = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        JSONValue v = JCS::parse(text);
        std::string out = JCS::canonicalString(v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JCS_ParseCanonical)->Arg(0)->Arg(1);

#ifdef ORVO_HAVE_NLOHMANN
void BM_Nlohmann_ParseDump(benchmark::State& state) {
    const std::string& text = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json v = nlohmann::json::parse(text);
        std::string out = v.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Nlohmann_ParseDump)->Arg(0)->Arg(1);
#endif

void BM_JCS_Parse(benchmark::State& state) {
    const std::string& text = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        JSONValue v = JCS::parse(text);
        benchmark::DoNotOptimize(&v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JCS_Parse)->Arg(0);

void BM_JCS_Canonical(benchmark::State& state) {
    JSONValue v = JCS::parse(pick(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = JCS::canonicalString(v);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JCS_Canonical)->Arg(0);

void BM_DigestOfRecord(benchmark::State& state) {
    const JSONValue& record = documents().record;
    for (auto _ : state) benchmark::DoNotOptimize(CollectorDigest::jsonDigest(record));
}
BENCHMARK(BM_DigestOfRecord);

void BM_SignRecord(benchmark::State& state) {
    SoftwareP256Signer signer = SoftwareP256Signer::generate();
    const JSONValue& record = documents().record;
    for (auto _ : state) {
        SignedObject o = CollectorSignature::sign(record, SigningPurpose::manifest, signer, "2024-01-01T00:00:00Z");
        benchmark::DoNotOptimize(o.digest.data());
    }
}
BENCHMARK(BM_SignRecord);

void BM_VerifyRecord(benchmark::State& state) {
    SoftwareP256Signer signer = SoftwareP256Signer::generate();
    Bytes der = signer.publicKeyDER();
    SignedObject o = CollectorSignature::sign(documents().record, SigningPurpose::manifest, signer, "2024-01-01T00:00:00Z");
    for (auto _ : state) benchmark::DoNotOptimize(o.verify(der, SigningPurpose::manifest));
}
BENCHMARK(BM_VerifyRecord);

}  // namespace

BENCHMARK_MAIN();
