#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvo {

// One message of an mbox file, by where it lies: from its "From " separator
// line up to the next separator (or the end of the file). The bytes are not
// read here; the Mail source stages them itself, through the reader's readAt.
struct MboxMessage {
    std::int64_t separatorOffset = 0;
    std::int64_t end = 0;
    // The MIME parser ran out of file inside the message (a multipart
    // without its closing boundary).
    bool truncated = false;
    // The MIME parser could not read the message at all; its bytes are
    // still the ones between the two separators.
    bool malformed = false;

    bool operator==(const MboxMessage&) const = default;
};

// Splits an mbox file into its messages. The platform supplies it; sources
// reach it through their SourceContext.
class MboxReader {
public:
    virtual ~MboxReader() = default;

    // Reads the open file `fd` from its start as a stream (never whole into
    // memory) and calls `each` for every message in file order. A message
    // the parser cannot read does not end the file: reading goes on at the
    // next separator. `fd` stays open and its offset is not relied on by the
    // caller. Throws FileSystemError when the file is no regular file
    // ("ENOTREG") or cannot be read; the messages handed on before stay.
    virtual void read(int fd, const std::function<void(const MboxMessage&)>& each) const = 0;

    // Up to `length` bytes of the open file `fd` from `offset`, as pread
    // gives them: fewer at the end of the file, -1 with errno when the read
    // fails. Every byte of a message the Mail source stages, and checks
    // again, is read here.
    virtual ssize_t readAt(int fd, char* buffer, std::size_t length, std::int64_t offset) const {
        ssize_t n;
        do {
            n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n;
    }
};

}  // namespace orvo
