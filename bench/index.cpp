// The on-device index and PDF text, as whole processes:
//   bench_index --ingest DOCS DB     writes every document of DOCS (one per
//                                    line: key, a tab, the text) into a new
//                                    index through OnDeviceIndex::Batch, the
//                                    feeder's write path (the text is taken as
//                                    already extracted)
//   bench_index --ingest-each DOCS DB  the same, one upsert (one transaction)
//                                    per item
//   bench_index --query DB QUERIES   runs every query text of QUERIES (one per
//                                    line) with limit 200, without previews
//   bench_index --pdf FILE...        extracts the text of each PDF to standard output
//   bench_index --extract WORKER FILE...  hands each file to one extraction
//                                    worker (the program WORKER), as the feeder
//                                    does after a pass, and prints the number
//                                    of files that gave text and their bytes
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorAgent/Index/TextExtractor.h"

int main(int argc, char** argv) {
    using namespace orvo;
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_index --ingest|--ingest-each DOCS DB | --query DB QUERIES | --pdf FILE... | --extract WORKER FILE...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if ((mode == "--ingest" || mode == "--ingest-each") && argc == 4) {
        OnDeviceIndex index(argv[3], std::nullopt);
        std::optional<OnDeviceIndex::Batch> batch;
        if (mode == "--ingest") batch.emplace(index);
        std::ifstream docs(argv[2]);
        std::string line;
        std::int64_t n = 0;
        while (std::getline(docs, line)) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            OnDeviceIndex::Item item;
            item.key = line.substr(0, tab);
            item.kind = "file";
            item.provider = "fs";
            item.locator = item.key;
            item.title = item.key.substr(item.key.rfind('/') + 1);
            item.text = line.substr(tab + 1);
            if (batch) batch->upsert(std::move(item), OnDeviceIndex::Clock::now());
            else index.upsert(item, OnDeviceIndex::Clock::now());
            ++n;
        }
        if (batch) {
            batch->flush();
            n = batch->written();
        }
        std::fprintf(stderr, "ingested %lld, count %lld\n", static_cast<long long>(n),
                     static_cast<long long>(index.count()));
        return 0;
    }
    if (mode == "--query" && argc == 4) {
        OnDeviceIndex index(argv[2], std::nullopt);
        std::ifstream queries(argv[3]);
        std::string line;
        std::int64_t hits = 0;
        while (std::getline(queries, line)) hits += static_cast<std::int64_t>(index.search(line, 200, false).hits.size());
        std::printf("%lld\n", static_cast<long long>(hits));
        return 0;
    }
    if (mode == "--extract" && argc >= 3) {
        ExtractionWorker::Options options;
        options.program = argv[2];
        ExtractionWorker worker(options);
        worker.beginRun();
        std::int64_t texts = 0, bytes = 0;
        for (int i = 3; i < argc; ++i) {
            const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string name = argv[i];
            name = name.substr(name.rfind('/') + 1);
            const ExtractionWorker::Outcome outcome = worker.extract(fd, name, std::nullopt);
            ::close(fd);
            if (outcome.status == ExtractionWorker::Status::unavailable) {
                std::fprintf(stderr, "bench_index: no worker\n");
                return 1;
            }
            if (outcome.text) {
                ++texts;
                bytes += static_cast<std::int64_t>(outcome.text->size());
            }
        }
        std::printf("%lld texts, %lld bytes\n", static_cast<long long>(texts), static_cast<long long>(bytes));
        return 0;
    }
    if (mode == "--pdf") {
        for (int i = 2; i < argc; ++i) {
            const auto text = TextExtractor::pdfText(argv[i]);
            if (text) std::fwrite(text->data(), 1, text->size(), stdout);
        }
        return 0;
    }
    return 2;
}
