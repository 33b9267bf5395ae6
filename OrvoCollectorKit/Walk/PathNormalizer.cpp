/*
 * Brings a path to one normal form in text alone: Windows device prefixes are stripped,
 * backslashes become separators (except in a Linux path given to normalizeFileSystemPath), the
 * root is split off, "." and ".." are resolved against a stack, and the result is joined and
 * folded. Each entry point ends in foldText, so every result is NFC and, when asked, lower case. A
 * ".." that would pop past the root and a path with no recognised root both throw Rejection.
 */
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
    // ASCII text is already NFC, so ICU is skipped and only A–Z are lowered; "Ab/É" takes the ICU
    // path.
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
    // If ICU cannot normalize, the text goes on unnormalized instead of failing the whole path.
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = composed;
    }
    if (caseFold) u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {

// The parts of `path` between '/' separators; empty parts are dropped.
std::vector<std::string_view> splitParts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // `<=` lets the last part be taken when the path has no trailing '/'; for "a/" the final pass
    // finds end == start and pushes nothing.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The parts from `first` on with "." dropped and each ".." taking one off.
std::vector<std::string_view> resolve(const std::vector<std::string_view>& parts, std::size_t first) {
    std::vector<std::string_view> stack;
    for (std::size_t k = first; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        if (part == ".") continue;
        if (part == "..") {
            // "/a/../.." pops "a", then finds the stack empty and throws.
            if (stack.empty()) throw Rejection(Rejection::Case::escapesRoot);
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
    }
    return stack;
}

std::string join(std::string prefix, const std::vector<std::string_view>& stack) {
    // A drive keeps its bare form ("C:/.." is rejected, "C:/." gives "C:"); with no prefix the
    // root alone is "/".
    if (stack.empty()) return prefix.empty() ? "/" : prefix;
    for (std::string_view part : stack) {
        prefix += '/';
        prefix += part;
    }
    return prefix;
}

}  // namespace

std::string normalizeFileSystemPath(std::string_view path, bool caseFold) {
    if (!startsWith(path, "/")) return normalize(path, caseFold);
    // Leading slashes are empty parts that splitParts drops, so "//x/./y" becomes "/x/y".
    return foldText(join({}, resolve(splitParts(path), 0)), caseFold);
}

std::string normalize(std::string_view input, bool caseFold) {
    std::string path(input);
    // The UNC prefixes are tried first: "\\?\UNC\srv\share" must become "//srv\share", whereas the
    // shorter prefix alone would leave "UNC\srv\share" and a rejection as relative.
    for (std::string_view prefix : {std::string_view("\\\\?\\UNC\\"), std::string_view("\\\\.\\UNC\\")}) {
        if (startsWith(path, prefix)) path = "//" + path.substr(prefix.size());
    }
    for (std::string_view prefix : {std::string_view("\\\\?\\"), std::string_view("\\\\.\\")}) {
        if (startsWith(path, prefix)) path = path.substr(prefix.size());
    }
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    const std::vector<std::string_view> parts = splitParts(path);

    std::string prefix;
    std::size_t first = 0;
    // "//server/share" is the root; a UNC path needs both parts, and ".." cannot climb above the
    // share because resolve starts at part 2.
    if (startsWith(path, "//")) {
        if (parts.size() < 2) throw Rejection(Rejection::Case::relative);
        prefix = "//" + std::string(parts[0]) + "/" + std::string(parts[1]);
        first = 2;
    } else if (!startsWith(path, "/")) {
        // Anything not starting with '/' needs a letter and colon as its whole first part: "C:/x"
        // passes, "C:x" and "x/y" are rejected.
        if (parts.empty() || !isDriveDesignator(parts[0])) throw Rejection(Rejection::Case::relative);
        prefix = std::string(parts[0]);
        first = 1;
    }
    return foldText(join(std::move(prefix), resolve(parts, first)), caseFold);
}

}  // namespace orvo::PathNormalizer
