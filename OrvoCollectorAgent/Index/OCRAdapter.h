#pragma once
#include <string>

namespace orvo {

// Recognises printed text in an image file. A seam, so that recognition can
// be left out (fixtures) or replaced; the program hands its implementation in.
class OCRAdapter {
public:
    virtual ~OCRAdapter() = default;
    // The recognised lines joined by line feeds; throws when the image cannot be read.
    virtual std::string recognizeText(const std::string& imageAt) const = 0;
};

}  // namespace orvo
