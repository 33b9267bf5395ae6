#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrvoCollectorAgent/Index/OCRAdapter.h"

namespace orvo {

// Text recognition with Tesseract (English data) in place of the platform's
// recogniser. One engine per call, so any thread may call it, unless one was
// preloaded (the extraction worker loads its language data before it gives
// up opening files). Images larger than maxPixels are refused before their
// pixels are read.
class TesseractOCR final : public OCRAdapter {
public:
    static constexpr std::int64_t maxPixels = 40'000'000;
    static constexpr std::int64_t maxImageBytes = std::int64_t(256) << 20;

    TesseractOCR();
    ~TesseractOCR() override;
    // Starts the one engine every later call uses. Throws std::runtime_error
    // when the language data cannot be loaded.
    void preload();

    // Throws std::runtime_error when the image cannot be read or the engine
    // cannot start (no language data).
    std::string recognizeText(const std::string& imageAt) const override;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace orvo
