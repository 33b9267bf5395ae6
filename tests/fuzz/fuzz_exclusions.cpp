// Paths and server-given patterns are outside input: normalising and matching
// them must never crash, and the normal form must be a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileName.h"
#include "OrvoCollectorKit/Walk/PathNormalizer.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string path = input.substr(0, split);
    const std::string pattern = split == std::string::npos ? std::string("**") : input.substr(split + 1);

    if (!FileName::isValidUTF8(FileName::displayText(input))) std::abort();
    try {
        const std::string once = PathNormalizer::normalize(path, false);
        if (PathNormalizer::normalize(once, false) != once) std::abort();
        (void)PathNormalizer::normalize(path, true);
    } catch (const PathNormalizer::Rejection&) {
    }
    try {
        // A Linux path ("/" first) keeps its form; other forms are read as above.
        const std::string once = PathNormalizer::normalizeFileSystemPath(path, true);
        if (!path.empty() && path[0] == '/' && PathNormalizer::normalizeFileSystemPath(once, true) != once) std::abort();
    } catch (const PathNormalizer::Rejection&) {
    }
    static const ExclusionMatcher macOS("/Users/alice", "501", HardExclusions::rules());
    static const ExclusionMatcher onLinux("/home/alice", "1000", HardExclusions::rules(), {"/home/alice/state"});
    (void)macOS.match(path);
    // No name in another user's home is ever let through, whatever it holds
    // (a file-system name has no "/" and is never "..").
    if (path.find('/') == std::string::npos && path != ".." && !onLinux.isExcluded("/home/bob/" + path)) std::abort();
    (void)segmentMatches(pattern, path);
    (void)ExclusionMatcher::globMatch(ExclusionMatcher::split(pattern), 0, ExclusionMatcher::split(path), 0);
    return 0;
}
