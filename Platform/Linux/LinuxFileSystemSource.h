#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo {

// The file-system source over Linux calls: statx (birth time where the file
// system keeps one), the file-system type from /proc/self/mountinfo, `user.`
// extended attributes reported without their prefix (other namespaces are
// never read), reads that never follow a final symbolic link. Dataless cloud
// placeholders do not exist here: isDataless is always false.
//
// Paths and listed names are raw bytes; nothing is re-encoded on the way to
// the kernel, so a name that is not UTF-8 reads the same item again.
// Safe to use from several threads at once.
class LinuxFileSystemSource : public FileSystemSource {
public:
    explicit LinuxFileSystemSource(StreamingHasher hasher = {});

    FileInfo stat(const std::string& path) const override;
    std::vector<std::string> listDirectory(const std::string& path) const override;
    Bytes readFile(const std::string& path, std::int64_t maxBytes) const override;
    std::vector<Xattr> readXattrs(const std::string& path, const std::vector<std::string>& names) const override;
    HashOutcome hash(const std::string& path) const override;

    // Lower-case type of the file system that holds the entry's folder (so
    // for a mount point, the volume it is mounted on); "unknown" when it
    // cannot be learned.
    std::string fileSystemType(const std::string& path) const;

    const StreamingHasher& hasher() const { return hasher_; }

    // Link texts longer than this are cut (as the walker records them).
    static constexpr std::size_t maxLinkText = 1024;

private:
    class MountTable;
    StreamingHasher hasher_;
    std::shared_ptr<MountTable> mounts_;
};

}  // namespace orvo
