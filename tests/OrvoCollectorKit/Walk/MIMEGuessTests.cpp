#include "OrvoCollectorKit/Walk/MIMEGuess.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace orvo;

namespace {

TEST(MIMEGuessTest, ExtensionTable) {
    struct Case {
        const char* name;
        std::optional<std::string> mime;
    };
    const Case cases[] = {
        {"Report.PDF", "application/pdf"},
        {"clip.MOV", "video/quicktime"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.xls", "application/vnd.ms-excel"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a.ppt", "application/vnd.ms-powerpoint"},
        {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"a.key", "application/vnd.apple.keynote"},
        {"a.pages", "application/vnd.apple.pages"},
        {"a.numbers", "application/vnd.apple.numbers"},
        {"a.rtf", "application/rtf"},
        {"a.txt", "text/plain"},
        {"a.md", "text/markdown"},
        {"a.csv", "text/csv"},
        {"a.htm", "text/html"},
        {"a.HTML", "text/html"},
        {"a.json", "application/json"},
        {"a.xml", "application/xml"},
        {"a.eml", "message/rfc822"},
        {"a.emlx", "message/rfc822"},
        {"a.ics", "text/calendar"},
        {"a.vcf", "text/vcard"},
        {"a.zip", "application/zip"},
        {"a.jpg", "image/jpeg"},
        {"a.Jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"IMG_0001.HEIC", "image/heic"},
        {"a.tif", "image/tiff"},
        {"a.tiff", "image/tiff"},
        {"a.mp4", "video/mp4"},
        {"a.m4a", "audio/mp4"},
        {"a.mp3", "audio/mpeg"},
        {"a.wav", "audio/wav"},
        // Only the last extension counts.
        {"archive.tar.gz", std::nullopt},
        {"report.pdf.zip", "application/zip"},
        {"my.report.txt", "text/plain"},
        // No usable extension.
        {".pdf", std::nullopt},
        {".profile", std::nullopt},
        {"README", std::nullopt},
        {"ends-in-dot.", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"a.unknown", std::nullopt},
        {"a.pdf ", std::nullopt},
        // Unicode lower-casing: a Kelvin sign lower-cases to "k".
        {"slides.\xE2\x84\xAA" "EY", "application/vnd.apple.keynote"},
        {"caf\xC3\xA9.p\xC3\xA9", std::nullopt},
        {"bad.\xFF\xFE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MIMEGuess::guess(c.name), c.mime) << c.name;
}

}  // namespace
