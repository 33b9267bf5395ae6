#pragma once
#include <cstdint>
#include <string>

#include "OrvoCollectorAgent/Index/OCRAdapter.h"

namespace orvo {

// Text recognition with Tesseract (English data) in place of the platform's
// recogniser. One engine per call, so any thread may call it. Images larger
// than maxPixels are refused before their pixels are read.
class TesseractOCR final : public OCRAdapter {
public:
    static constexpr std::int64_t maxPixels = 40'000'000;

    // Throws std::runtime_error when the image cannot be read or the engine
    // cannot start (no language data).
    std::string recognizeText(const std::string& imageAt) const override;
};

}  // namespace orvo
