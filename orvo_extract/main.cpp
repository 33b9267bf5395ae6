// The text-extraction worker: started by the collector, never by a person.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVO_SANITIZER_REPORTS 1
#include <sanitizer/common_interface_defs.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVO_SANITIZER_REPORTS 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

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

// The image and document libraries print their warnings on standard error
// (libpng's damaged chunks, the recogniser's resolution guesses, a parser's
// syntax errors), some of them with no handler to take them: nothing a
// custodian can act on, so the worker's standard error goes nowhere. Its
// answers travel on the socket; a sanitizer's report still reaches the
// standard error the worker was started with.
void silenceStandardError() {
    const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        ::dup2(nowhere, STDERR_FILENO);
        ::close(nowhere);
    }
#ifdef ORVO_SANITIZER_REPORTS
    if (original >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(original)));
#else
    if (original >= 0) ::close(original);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    orvo::disableCoreDumps();
    silenceStandardError();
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
        } catch (const std::runtime_error&) {
            // No language data: images are answered without text.
            recogniser.reset();
        }
    }
    return orvo::ExtractionWorker::serve(socket, recogniser.get(), limits, crashTrigger);
}
