#pragma once
#include <string>

namespace orvo {

// Copies another application's live file into the staging area: a
// copy-on-write clone where the volume allows it, else a copy of the data.
// The platform supplies it; sources reach it through their SourceContext.
class FileCloner {
public:
    virtual ~FileCloner() = default;

    // Copies the regular file at `from` (a final symbolic link is refused) to
    // `to`, which must not exist yet and is created with mode 0600 before its
    // first byte is written. Returns false when the source file changed while
    // it was copied (its size or times moved), true when it held still. On
    // failure nothing is left at `to`. Throws FileSystemError with the errno
    // name of the failing call ("ENOTREG" for a source that is no regular file).
    virtual bool copy(const std::string& from, const std::string& to) const = 0;
};

}  // namespace orvo
