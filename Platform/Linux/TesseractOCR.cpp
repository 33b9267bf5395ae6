#include "Platform/Linux/TesseractOCR.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <memory>
#include <stdexcept>

namespace orvo {

namespace {

struct PixDeleter {
    void operator()(Pix* p) const {
        if (p) pixDestroy(&p);
    }
};

}  // namespace

std::string TesseractOCR::recognizeText(const std::string& imageAt) const {
    static const bool quiet = [] {
        setMsgSeverity(L_SEVERITY_NONE);
        return true;
    }();
    (void)quiet;
    l_int32 width = 0, height = 0;
    if (pixReadHeader(imageAt.c_str(), nullptr, &width, &height, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("image cannot be read");
    if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > maxPixels)
        throw std::runtime_error("image too large");
    std::unique_ptr<Pix, PixDeleter> pix(pixRead(imageAt.c_str()));
    if (!pix) throw std::runtime_error("image cannot be read");

    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) throw std::runtime_error("recogniser unavailable");
    api.SetVariable("debug_file", "/dev/null");
    api.SetImage(pix.get());
    std::unique_ptr<char[]> raw(api.GetUTF8Text());
    api.End();
    if (!raw) throw std::runtime_error("recognition failed");

    // One line per recognised line; the engine's blank lines between blocks go.
    std::string out;
    std::string_view text(raw.get());
    std::size_t start = 0;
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
