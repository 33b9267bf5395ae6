#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/FileSystemSource.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo {

// The file-system source over Linux calls: statx (birth time where the file
// system keeps one), the file-system type from /proc/self/mountinfo, `user.`
// extended attributes reported without their prefix (other namespaces are
// never read), reads that never follow a symbolic link. Dataless cloud
// placeholders do not exist here: isDataless is always false.
//
// Items are reached through folder descriptors. The view of a walk root
// (`beneath`) reaches everything below the root from the root's folder, which
// is opened as named, following no link on the way, so a folder swapped for a
// link during a walk cannot redirect it; it keeps the folders it has opened
// for the rest of that walk. The source itself, asked without a root, opens
// the item's folder as its path names it and the item in it without
// following a final link. A walked file
// is sniffed, stamped, hashed and asked for its attributes through one open.
//
// Paths and listed names are raw bytes; nothing is re-encoded on the way to
// the kernel, so a name that is not UTF-8 reads the same item again.
// Safe to use from several threads at once (a view: one walk at a time).
class LinuxFileSystemSource : public FileSystemSource {
public:
    explicit LinuxFileSystemSource(StreamingHasher hasher = {});

    FileInfo stat(const std::string& path) const override;
    std::vector<std::string> listDirectory(const std::string& path) const override;
    // Kinds from the listing's own entry types, where the file system gives them.
    std::vector<ListedName> listDirectoryKinds(const std::string& path) const override;
    Bytes readFile(const std::string& path, std::int64_t maxBytes) const override;
    std::vector<Xattr> readXattrs(const std::string& path, const std::vector<std::string>& names) const override;
    HashOutcome hash(const std::string& path) const override;
    HashOutcome hashIfUnchanged(const std::string& path, const std::optional<FileStamp>& walked) const override;
    WalkedFile readWalkedFile(const std::string& path, const FileInfo& walked, std::int64_t leadingBytes,
                              const std::function<bool(const Bytes&)>& drop,
                              const std::vector<std::string>& xattrNames) const override;
    std::shared_ptr<const FileSystemSource> beneath(const std::string& root) const override;

    // Lower-case type of the file system that holds the entry's folder (so
    // for a mount point, the volume it is mounted on); "unknown" when it
    // cannot be learned.
    std::string fileSystemType(const std::string& path) const;

    const StreamingHasher& hasher() const { return hasher_; }

    // Link texts longer than this are cut (as the walker records them).
    static constexpr std::size_t maxLinkText = 1024;

    class MountTable;
    class Folders;

private:
    LinuxFileSystemSource(const LinuxFileSystemSource& base, std::shared_ptr<Folders> folders);

    // One open of the item's folder and the item's name in it ("" for the folder itself).
    struct Located;
    Located locate(const std::string& path) const;
    // Each listed name with its entry type (DT_*), "." and ".." left out.
    void list(const std::string& path, const std::function<void(std::string_view, unsigned char)>& add) const;
    HashOutcome hashOnce(const Located& at, const std::optional<FileStamp>& walked,
                         const StreamingHasher::Leading& leading, bool* dropped,
                         const std::vector<std::string>* xattrNames, std::vector<Xattr>* xattrs) const;

    StreamingHasher hasher_;
    std::shared_ptr<MountTable> mounts_;
    std::shared_ptr<Folders> folders_;  // how paths are resolved: from "/", or from a walk root
};

}  // namespace orvo
