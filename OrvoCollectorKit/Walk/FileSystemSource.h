#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HashOutcome.h"
#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// Everything the system learns about what lies on disk passes through here:
// the walker reads the tree only through it, and every source receives it.
// Implementations never follow a final symbolic link and keep no state that
// would make concurrent calls unsafe.
//
// Paths are absolute POSIX paths held as raw bytes: a name returned by
// listDirectory is the name's bytes exactly as stored (not always UTF-8), so
// joining it to its folder gives a path that reads the same item again. Use
// FileName::displayText where text is needed (locators, records).
class FileSystemSource {
public:
    using Xattr = std::pair<std::string, Bytes>;

    virtual ~FileSystemSource() = default;

    // The entry itself (a symbolic link is described, not followed).
    // Throws FileSystemError (errno name of the failing call).
    virtual FileInfo stat(const std::string& path) const = 0;

    // The folder's entry names without "." and "..", unsorted (callers sort).
    // Throws FileSystemError, also when reading the folder fails part-way.
    virtual std::vector<std::string> listDirectory(const std::string& path) const = 0;

    // At most maxBytes leading bytes of the file (fewer when it is shorter);
    // a symbolic link fails with "ELOOP", a folder with "EISDIR".
    // Throws FileSystemError.
    virtual Bytes readFile(const std::string& path, std::int64_t maxBytes) const = 0;

    // (name, value) for each asked-for attribute that exists, in the order
    // asked for. Never throws: an unreadable attribute is left out.
    virtual std::vector<Xattr> readXattrs(const std::string& path, const std::vector<std::string>& names) const = 0;

    // SHA-256 and size of the content, hashed again once when the first
    // attempt is unstable. Never throws.
    virtual HashOutcome hash(const std::string& path) const = 0;
};

}  // namespace orvo
