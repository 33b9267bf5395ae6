/*
 * Checks TesseractOCR end to end: ImageMagick renders two lines of black text, which recognizeText
 * and TextExtractor::extract must both return joined by a newline. A blank image gives extract no
 * text, and a non-image or absent file makes recognizeText throw.
 */
#include "Platform/Linux/TesseractOCR.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Index/TextExtractor.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

TEST(TesseractOCR, ReadsTextRenderedByImageMagick) {
    test::TempDir dir;
    const std::string image = (dir / "scan.png").string();
    // Each -draw writes one line, at y 90 and then 180, so the text is expected in that order.
    auto r = test::runProcess({"/usr/bin/convert", "-size", "900x220", "xc:white", "-fill", "black", "-font",
                               "DejaVu-Sans", "-pointsize", "56", "-draw", "text 30,90 'Invoice 4711'", "-draw",
                               "text 30,180 'Budget approved'", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TesseractOCR ocr;
    EXPECT_EQ(ocr.recognizeText(image), "Invoice 4711\nBudget approved");
    EXPECT_EQ(TextExtractor::extract(image, std::string("scan.png"), std::nullopt, &ocr), "Invoice 4711\nBudget approved");

    r = test::runProcess({"/usr/bin/convert", "-size", "300x100", "xc:white", (dir / "blank.png").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Nothing is drawn on this white image, so extract must report no text at all.
    EXPECT_FALSE(TextExtractor::extract((dir / "blank.png").string(), std::nullopt, std::nullopt, &ocr));

    test::writeFile(dir / "fake.png", "not an image");
    // A file named .png that holds no image data must fail just as a missing file does.
    EXPECT_THROW(ocr.recognizeText((dir / "fake.png").string()), std::runtime_error);
    EXPECT_THROW(ocr.recognizeText((dir / "missing.png").string()), std::runtime_error);
}

}  // namespace
}  // namespace orvo
