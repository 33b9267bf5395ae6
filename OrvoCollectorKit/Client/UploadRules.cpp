/*
 * Implements the reading rules that the upload run and the chunk plan share; every function is
 * stateless and reports bad input as an absent value or false, never by throwing. The multipart
 * layout works over the sortedParts order: the caller passes each part's position and the end of
 * the previous part as `expected`, so consecutive parts must meet end to end and stay within the
 * item.
 */
#include "OrvoCollectorKit/Client/UploadRules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "OrvoCollectorKit/Client/ServerURL.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"

namespace orvo::UploadRules {
namespace {

// U8_NEXT and U8_PREV yield a negative code point for an ill-formed UTF-8 sequence, so such bytes
// count as non-space and stop the trim.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string base64(const std::string& text) {
    return Base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Refuses a digit when value * 10 - digit would fall below INT64_MIN; division truncates
        // toward zero, which for this negative bound is the ceiling, so the test is exact.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The positive side holds one value fewer: "9223372036854775808" accumulates to INT64_MIN and
    // is refused here, while "-9223372036854775808" returned just above.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

std::string trimmed(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), std::numeric_limits<std::int32_t>::max()));
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (!isSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        // U8_PREV steps back over one whole character and never below `start`, so the two scans
        // cannot cross; an all-space text yields an empty result.
        U8_PREV(p, start, previous, c);
        if (!isSpace(c)) break;
        end = previous;
    }
    return std::string(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool hasValidSizes(const UploadSession& session) noexcept {
    if (!isValidChunkSize(session.chunkSizeBytes)) return false;
    if (session.parts)
        for (const auto& part : *session.parts)
            if (part.sizeBytes && !isValidChunkSize(*part.sizeBytes)) return false;
    return true;
}

// Example: a chunk size of 0 becomes 1, and 5 GiB becomes 2147483647.
std::int64_t tusChunkSize(std::int64_t chunkSizeBytes) noexcept {
    return std::clamp<std::int64_t>(chunkSizeBytes, 1, maxTusChunk);
}

std::string uploadMetadata(const UploadSession& session) {
    // Keys in ascending order: bucketName, contentType, objectName.
    return "bucketName " + base64(session.bucket.value_or("")) + ",contentType " +
           base64(session.contentType.value_or("application/octet-stream")) + ",objectName " +
           base64(session.objectKey.value_or(""));
}

std::optional<URL> uploadURL(std::string_view text) {
    auto url = URL::parse(text);
    if (!url || !isAllowedServerURL(*url)) return std::nullopt;
    return url;
}

std::vector<UploadPart> sortedParts(const std::vector<UploadPart>& parts) {
    std::vector<UploadPart> sorted = parts;
    // stable_sort keeps duplicate part numbers in server order; partLayout then refuses the second
    // of a pair, since its number no longer equals its position + 1.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const UploadPart& a, const UploadPart& b) { return a.partNumber < b.partNumber; });
    return sorted;
}

std::optional<PartRange> partLayout(const UploadPart& part, std::size_t index, std::int64_t expected,
                                    std::int64_t chunkSize, std::int64_t total) noexcept {
    if (index >= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto position = static_cast<std::int64_t>(index);
    PartRange range;
    if (part.offsetBytes) {
        range.offset = *part.offsetBytes;
    } else if (__builtin_mul_overflow(position, chunkSize, &range.offset)) {
        return std::nullopt;
    }
    if (part.sizeBytes) {
        range.size = *part.sizeBytes;
    } else {
        std::int64_t rest = 0;
        if (__builtin_sub_overflow(total, range.offset, &rest)) return std::nullopt;
        // Without size_bytes the part runs one chunk or to the item's end, whichever is shorter:
        // total 10000, chunk 4096, index 2 gives offset 8192 and size 1808.
        range.size = std::min(chunkSize, rest);
    }
    if (part.partNumber != position + 1) return std::nullopt;
    if (range.offset != expected) return std::nullopt;
    if (range.size < 1) return std::nullopt;
    std::int64_t end = 0;
    if (__builtin_add_overflow(range.offset, range.size, &end) || end > total) return std::nullopt;
    return range;
}

}  // namespace orvo::UploadRules
