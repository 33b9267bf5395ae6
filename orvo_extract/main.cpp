// The text-extraction worker: started by the collector, never by a person.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "Platform/Linux/ProcessHardening.h"
#include "Platform/Linux/TesseractOCR.h"

namespace {

template <typename T>
bool option(std::string_view arg, std::string_view name, T& value) {
    if (!arg.starts_with(name)) return false;
    const std::string_view digits = arg.substr(name.size());
    return std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc();
}

}  // namespace

int main(int argc, char** argv) {
    orvo::disableCoreDumps();
    int socket = -1;
    bool ocr = false;
    bool crashTrigger = false;
    orvo::ExtractionWorker::Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (option(arg, "--socket=", socket) || option(arg, "--cpu=", limits.cpuSeconds) ||
            option(arg, "--memory=", limits.addressSpaceBytes) || option(arg, "--text=", limits.textBytes))
            continue;
        if (arg == "--ocr") ocr = true;
        else if (arg == "--test-crash-trigger") crashTrigger = true;
        else return 2;
    }
    if (socket < 0) return 2;
    // The language data is loaded before the worker gives up opening files.
    std::unique_ptr<orvo::TesseractOCR> recogniser;
    if (ocr) {
        try {
            recogniser = std::make_unique<orvo::TesseractOCR>();
            recogniser->preload();
        } catch (...) {
            recogniser.reset();
        }
    }
    return orvo::ExtractionWorker::serve(socket, recogniser.get(), limits, crashTrigger);
}
