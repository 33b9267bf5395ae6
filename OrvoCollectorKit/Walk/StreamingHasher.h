#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Walk/FileStamp.h"
#include "OrvoCollectorKit/Walk/HashOutcome.h"
#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// SHA-256 of a file read in fixed chunks, with proof that the file stayed the
// same while it was read. A plain value; calls are independent and may run on
// several threads at once.
struct StreamingHasher {
    static constexpr std::int64_t chunkSize = 1048576;  // 1 MiB

    // Called on the hashing thread after each non-empty read with the 0-based
    // index of the chunk just hashed.
    std::function<void(std::int64_t)> afterChunk;

    // Opens the path without following a final symbolic link, reads it to its
    // end and compares the descriptor's stamp before and after, and the path's
    // stamp after, with the byte count. Never throws.
    HashOutcome hash(const std::string& path) const;

    // As above; additionally the file opened must carry `expected` (the stamp
    // taken when the item was walked), else the outcome is unstable.
    HashOutcome hash(const std::string& path, const std::optional<FileStamp>& expected) const;

    // The file's leading bytes, as a hash of an open file can hand them over
    // before it goes on: `drop` sees the first `bytes` of them (fewer when the
    // file is shorter) and, by answering true, ends the hash at once.
    struct Leading {
        std::size_t bytes = 0;
        std::function<bool(const Bytes&)> drop;
    };

    // Hashes a file already open for reading from its first byte, whatever
    // the descriptor's position, which it leaves alone (the caller keeps the
    // descriptor). The open file must be a regular file carrying
    // `expected` when given; after the last read `restamp` stamps the item by
    // its name again (nothing when that fails: unstable). `dropped` is set
    // when `leading.drop` ended the hash; the outcome is then unstable and
    // must not be used. Never throws but what afterChunk throws.
    HashOutcome hashOpen(int fd, const std::optional<FileStamp>& expected,
                         const std::function<std::optional<FileStamp>()>& restamp, const Leading& leading,
                         bool* dropped) const;

    // Lowercase hex SHA-256 of bytes held in memory.
    static std::string oneShot(const Bytes& data);
    static std::string oneShot(std::string_view data);
};

}  // namespace orvo
