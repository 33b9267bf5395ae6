#include "OrvoCollectorKit/Walk/PathNormalizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <vector>

#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::PathNormalizer {

namespace {

const char* rejectionText(Rejection::Case c) {
    return c == Rejection::Case::relative ? "path has no recognised root" : "path climbs above its root";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isDriveDesignator(std::string_view part) {
    if (part.size() != 2 || part[1] != ':') return false;
    char c = part[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Rejection::Rejection(Case c) : std::runtime_error(rejectionText(c)), case_(c) {}

std::string foldText(std::string_view text, bool caseFold) {
    if (UTF8::isASCII(text)) {
        std::string out(text);
        if (caseFold) {
            for (char& c : out) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    // Invalid UTF-8 is replaced the same way file names are shown, before ICU sees it.
    std::string valid = FileName::displayText(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = composed;
    }
    if (caseFold) u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normalize(std::string_view input, bool caseFold) {
    std::string path(input);
    for (std::string_view prefix : {std::string_view("\\\\?\\UNC\\"), std::string_view("\\\\.\\UNC\\")}) {
        if (startsWith(path, prefix)) path = "//" + path.substr(prefix.size());
    }
    for (std::string_view prefix : {std::string_view("\\\\?\\"), std::string_view("\\\\.\\")}) {
        if (startsWith(path, prefix)) path = path.substr(prefix.size());
    }
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    const bool unc = startsWith(path, "//");

    std::vector<std::string_view> parts;
    std::string_view view(path);
    std::size_t start = 0;
    while (start <= view.size()) {
        std::size_t end = view.find('/', start);
        if (end == std::string_view::npos) end = view.size();
        if (end > start) parts.push_back(view.substr(start, end - start));
        start = end + 1;
    }

    std::string prefix;
    std::size_t first = 0;
    if (unc) {
        if (parts.size() < 2) throw Rejection(Rejection::Case::relative);
        prefix = "//" + std::string(parts[0]) + "/" + std::string(parts[1]);
        first = 2;
    } else if (startsWith(path, "/")) {
        first = 0;
    } else {
        if (parts.empty() || !isDriveDesignator(parts[0])) throw Rejection(Rejection::Case::relative);
        prefix = std::string(parts[0]);
        first = 1;
    }

    std::vector<std::string_view> stack;
    for (std::size_t k = first; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        if (part == ".") continue;
        if (part == "..") {
            if (stack.empty()) throw Rejection(Rejection::Case::escapesRoot);
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
    }

    std::string result = prefix;
    if (stack.empty()) {
        if (prefix.empty()) result = "/";
    } else {
        for (std::string_view part : stack) {
            result += '/';
            result += part;
        }
    }
    return foldText(result, caseFold);
}

}  // namespace orvo::PathNormalizer
