#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

// The one normal form in which paths meet exclusion patterns: "/" separators,
// a root of "/", a drive ("C:") or "//server/share", no empty, "." or ".."
// segments, Unicode NFC, and lower case when case folding is asked for.
// Pure text work: the file system is never touched.
namespace PathNormalizer {

class Rejection : public std::runtime_error {
public:
    enum class Case { relative, escapesRoot };

    explicit Rejection(Case c);
    Case rejectionCase() const noexcept { return case_; }

    friend bool operator==(const Rejection& a, const Rejection& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// Throws Rejection. Input that is not valid UTF-8 is decoded lossily (each bad
// sequence becomes U+FFFD), so the result is always valid UTF-8. A backslash
// is a separator: the form for patterns and archive member names, which may
// come from Windows.
std::string normalize(std::string_view path, bool caseFold);

// A path of this machine's file system. One that begins with "/" is read the
// way Linux reads it: a backslash is an ordinary character of a name, never a
// separator, and any number of leading slashes is the root. Anything else
// (a drive or UNC path) is read as `normalize` reads it. Throws Rejection.
std::string normalizeFileSystemPath(std::string_view path, bool caseFold);

// NFC of the text, then (when asked) the Unicode default lower-case mapping.
// The same folding `normalize` applies to a whole path.
std::string foldText(std::string_view text, bool caseFold);

}  // namespace PathNormalizer

}  // namespace orvo
