/*
 * Guesses a MIME type from the text after the last "." of a file name. That extension is
 * lower-cased and looked up by a linear scan of a fixed table of 35 lower-case extensions.
 * Lower-casing takes a byte-wise path for pure ASCII and ICU full lower-casing otherwise, so both
 * kinds of input can meet the same lower-case keys.
 */
#include "OrvoCollectorKit/Walk/MIMEGuess.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::MIMEGuess {

namespace {

// Keys must stay lower-case, since guess compares them with the lower-cased extension. Several
// keys share one type, such as "jpg" and "jpeg". The array size must match the number of rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> table{{
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"key", "application/vnd.apple.keynote"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"rtf", "application/rtf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"eml", "message/rfc822"},
    {"emlx", "message/rfc822"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"zip", "application/zip"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
}};

// Full Unicode lower-casing, as the platform's text lower-casing does (a Kelvin
// sign becomes "k"); ASCII takes the short way.
std::string lowerCased(std::string_view text) {
    // Only the bytes A–Z change here; every other byte is copied as it is.
    if (UTF8::isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale applies language-independent case mappings, so the result does not depend on
    // the device's language settings.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> guess(std::string_view name) {
    // Only the last "." counts: "archive.tar.gz" looks up "gz", which is not in the table, so it
    // gives nothing.
    const auto dot = name.find_last_of('.');
    // A leading dot alone is not an extension, so ".profile" gives nothing. A trailing dot leaves
    // an empty extension, which matches no key.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // Example: "photo.JPEG" is looked up as "jpeg" and gives "image/jpeg".
    const std::string ext = lowerCased(name.substr(dot + 1));
    for (const auto& [e, mime] : table)
        if (e == ext) return std::string(mime);
    return std::nullopt;
}

}  // namespace orvo::MIMEGuess
