#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Walk/FileInfo.h"
#include "OrvoCollectorKit/Walk/FileStamp.h"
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

    // A name a folder's listing gave, with the kind of item it named then
    // where the listing tells it (by the time the item is examined it may be
    // another).
    struct ListedName {
        std::string name;
        std::optional<FileKind> kind;
    };
    // As listDirectory, with each item's kind where the listing gives it
    // (the default gives none).
    virtual std::vector<ListedName> listDirectoryKinds(const std::string& path) const;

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

    // As hash, for an item whose stamp was taken when it was walked: a file
    // whose device, inode, size or times differ from `walked` is not hashed
    // (unstable). Without a stamp, as hash. The default ignores the stamp.
    virtual HashOutcome hashIfUnchanged(const std::string& path, const std::optional<FileStamp>& walked) const;

    // What reading one walked regular file gave.
    struct WalkedFile {
        // The leading bytes asked for the file to be dropped: nothing of it
        // may be listed.
        bool dropped = false;
        HashOutcome hash = HashOutcome::unstable();
        // (name, value) of the asked-for attributes that exist, in the order
        // asked for; empty when the hash was refused.
        std::vector<Xattr> xattrs;
    };

    // Everything the walker reads of a regular file: its first `leadingBytes`
    // go to `drop` (true drops the file), then the content is hashed (again
    // once when unstable) and must carry the walked stamp, then the asked-for
    // attributes are read. Throws FileSystemError when the leading bytes
    // cannot be read. The default calls readFile, hashIfUnchanged and
    // readXattrs in turn; a source over real files reads all of it from one
    // open file, so that the bytes sniffed are the bytes hashed.
    virtual WalkedFile readWalkedFile(const std::string& path, const FileInfo& walked, std::int64_t leadingBytes,
                                      const std::function<bool(const Bytes&)>& drop,
                                      const std::vector<std::string>& xattrNames) const;

    // The view of the tree at and below one walk root, for one walk of it on
    // one thread: every item below the root is reached from the root without
    // following a symbolic link, so a folder swapped for a link during the
    // walk cannot lead it elsewhere (the root's own path is taken as named).
    // Paths given to the view are absolute, as to the source. The default is
    // the source itself.
    virtual std::shared_ptr<const FileSystemSource> beneath(const std::string& root) const;
};

}  // namespace orvo
