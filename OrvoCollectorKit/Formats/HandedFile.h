#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::HandedFile {

// A file handed over as an open descriptor is named "/proc/self/fd/<n>" by
// the readers that take paths. Opening such a name goes through a duplicate of
// the descriptor, rewound to the start, so a reader in a sandbox that may not
// open files still reads the one it was handed.
std::string path(int fd);

// Opens `path` read-only and never through a link (flags are added to
// O_RDONLY | O_NOFOLLOW | O_CLOEXEC); a handed name gives a rewound duplicate.
// -1 with errno set on failure.
int openForReading(const std::string& path, int flags = 0);

// The whole of a regular file opened as above (without blocking on a FIFO);
// none when it cannot be opened or read, is not a regular file, or holds more
// than `maxBytes`.
std::optional<std::string> readWhole(const std::string& path, std::uint64_t maxBytes);

}  // namespace orvo::HandedFile
