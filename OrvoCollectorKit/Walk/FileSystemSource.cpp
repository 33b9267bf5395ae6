/*
 * Default behaviours of a FileSystemSource, built only from its pure virtual calls. Listings carry
 * no kinds, and hashing ignores the walked stamp. A walked file is read through three separate
 * calls, and the view beneath a root is the source itself.
 */
#include "OrvoCollectorKit/Walk/FileSystemSource.h"

namespace orvo {

std::vector<FileSystemSource::ListedName> FileSystemSource::listDirectoryKinds(const std::string& path) const {
    std::vector<std::string> names = listDirectory(path);
    std::vector<ListedName> out;
    out.reserve(names.size());
    // The plain listing tells no kind, so each name gets none; the names are moved, not copied.
    for (std::string& name : names) out.push_back({std::move(name), std::nullopt});
    return out;
}

HashOutcome FileSystemSource::hashIfUnchanged(const std::string& path, const std::optional<FileStamp>&) const {
    return hash(path);
}

FileSystemSource::WalkedFile FileSystemSource::readWalkedFile(const std::string& path, const FileInfo& walked,
                                                              std::int64_t leadingBytes,
                                                              const std::function<bool(const Bytes&)>& drop,
                                                              const std::vector<std::string>& xattrNames) const {
    WalkedFile out;
    // The drop test sees the leading bytes before any hashing. A dropped file returns with the
    // default unstable hash and no attributes. A readFile failure propagates as FileSystemError.
    if (drop(readFile(path, leadingBytes))) {
        out.dropped = true;
        return out;
    }
    out.hash = hashIfUnchanged(path, FileStamp::ofInfo(walked));
    // A refused hash stops before the attributes are read, so xattrs stays empty as WalkedFile
    // requires.
    if (out.hash.isRefused()) return out;
    out.xattrs = readXattrs(path, xattrNames);
    return out;
}

std::shared_ptr<const FileSystemSource> FileSystemSource::beneath(const std::string&) const {
    // Shares nothing: the view is this source, which outlives the walk.
    return std::shared_ptr<const FileSystemSource>(std::shared_ptr<void>(), this);
}

}  // namespace orvo
