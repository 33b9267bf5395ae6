#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Client/URL.h"
#include "OrvoCollectorKit/Client/UploadSession.h"

namespace orvo {

// The rules that the upload run and the chunk plan share, so both read a session
// and an answer the same way.
namespace UploadRules {

// The largest tus PATCH body (2^31 - 1 bytes).
inline constexpr std::int64_t maxTusChunk = 2147483647;

// The largest chunk or part size a server may give (5 GiB).
inline constexpr std::int64_t maxChunkSize = 5ll * 1024 * 1024 * 1024;

// A chunk or part size a server may give: 1 byte to maxChunkSize.
constexpr bool isValidChunkSize(std::int64_t size) noexcept { return size >= 1 && size <= maxChunkSize; }

// Whether the session's chunk size and every given part size are valid; a
// session that breaks this is a malformed answer (a size of 0 would make one
// request per byte).
bool hasValidSizes(const UploadSession& session) noexcept;

// A decimal signed 64-bit integer: an optional single "+" or "-", then one or
// more ASCII digits and nothing else; absent when it does not parse or fit.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The text without Unicode white space and line breaks at either end; quote
// characters and everything inside are kept (ETags).
std::string trimmed(std::string_view text);

// `chunk_size_bytes` raised to 1 and lowered to maxTusChunk (a tus PATCH is never larger).
std::int64_t tusChunkSize(std::int64_t chunkSizeBytes) noexcept;

// The "Upload-Metadata" value of a tus creation: "bucketName", "contentType" and
// "objectName", each a space and the Base64 of its value, joined by ",".
std::string uploadMetadata(const UploadSession& session);

// An address an upload may be sent to: it parses and passes the one URL rule
// (https, or http to a loopback host). Absent otherwise.
std::optional<URL> uploadURL(std::string_view text);

// The parts sorted by part number, ascending (equal numbers keep their order).
std::vector<UploadPart> sortedParts(const std::vector<UploadPart>& parts);

struct PartRange {
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

// The layout rule for the part at position `index` of the sorted parts, where
// the previous part ended at `expected`: offset from `offset_bytes` or index ×
// chunk, size from `size_bytes` or the rest of the item up to one chunk; part
// number index + 1, no gap, at least one byte, within the total. Absent when the
// part breaks the rule or a computation would leave the 64-bit range.
std::optional<PartRange> partLayout(const UploadPart& part, std::size_t index, std::int64_t expected,
                                    std::int64_t chunkSize, std::int64_t total) noexcept;

}  // namespace UploadRules

}  // namespace orvo
