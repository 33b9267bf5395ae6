/*
 * Reads an image file into memory, checks its dimensions from the header, and decodes it with
 * Leptonica. It then recognises English text with Tesseract, on either a shared preloaded engine
 * guarded by its mutex or a fresh engine made for the call. The recognised text is reduced to its
 * non-blank lines.
 */
#include "Platform/Linux/TesseractOCR.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <memory>
#include <stdexcept>

#include "OrvoCollectorKit/Formats/HandedFile.h"

namespace orvo {

namespace {

struct PixDeleter {
    void operator()(Pix* p) const {
        if (p) pixDestroy(&p);
    }
};

// The image's bytes, read through one descriptor (a handed one in the worker).
std::string readImage(const std::string& imageAt) {
    auto bytes = HandedFile::readWhole(imageAt, TesseractOCR::maxImageBytes);
    if (!bytes) throw std::runtime_error("image cannot be read");
    return std::move(*bytes);
}

}  // namespace

struct TesseractOCR::Engine {
    std::mutex lock;
    tesseract::TessBaseAPI api;
};

TesseractOCR::TesseractOCR() = default;
TesseractOCR::~TesseractOCR() = default;

void TesseractOCR::preload() {
    auto engine = std::make_unique<Engine>();
    if (engine->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
        throw std::runtime_error("recogniser unavailable");
    engine_ = std::move(engine);
}

std::string TesseractOCR::recognizeText(const std::string& imageAt) const {
    // Turns Leptonica's messages off once per process, on the first call, through a static that is
    // initialised only once.
    static const bool quiet = [] {
        setMsgSeverity(L_SEVERITY_NONE);
        return true;
    }();
    (void)quiet;
    const std::string bytes = readImage(imageAt);
    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 width = 0, height = 0;
    // Only the header is parsed here, so the size is checked before any pixels are decoded. 8000
    // by 6000 is 48,000,000 pixels and is refused; the product is taken in 64 bits.
    if (pixReadHeaderMem(data, bytes.size(), nullptr, &width, &height, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("image cannot be read");
    if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > maxPixels)
        throw std::runtime_error("image too large");
    std::unique_ptr<Pix, PixDeleter> pix(pixReadMem(data, bytes.size()));
    if (!pix) throw std::runtime_error("image cannot be read");

    std::unique_ptr<char[]> raw;
    if (engine_) {
        const std::lock_guard held(engine_->lock);
        engine_->api.SetImage(pix.get());
        raw.reset(engine_->api.GetUTF8Text());
        // Clear drops the image from the shared engine before the lock is released. The next call
        // then starts from nothing, and the Pix freed at return is no longer held by the engine.
        engine_->api.Clear();
    } else {
        tesseract::TessBaseAPI api;
        if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) throw std::runtime_error("recogniser unavailable");
        api.SetVariable("debug_file", "/dev/null");
        api.SetImage(pix.get());
        raw.reset(api.GetUTF8Text());
        api.End();
    }
    if (!raw) throw std::runtime_error("recognition failed");

    // One line per recognised line; the engine's blank lines between blocks go.
    std::string out;
    std::string_view text(raw.get());
    std::size_t start = 0;
    // The <= keeps a last line that has no newline. Trailing spaces and carriage returns are
    // removed and empty lines skipped, so "Hi \n\nthere\n" gives "Hi\nthere".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) {
            if (!out.empty()) out.push_back('\n');
            out.append(line);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace orvo
