#pragma once
// An in-memory FileSystemSource for tests: a tree of folders, files, links
// and other entries, with scripted errno failures, scripted hash outcomes
// (unstable files), dataless placeholders, and a log of every call so tests
// can prove what was (not) examined or read.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Walk/FileSystemSource.h"

namespace orvo::test {

class FakeFileSystemSource : public FileSystemSource {
public:
    enum class Operation { stat, listDirectory, readFile, readXattrs, hash };
    enum class ListingOrder { insertion, reverse };

    explicit FakeFileSystemSource(std::string fsType = "fakefs", std::int64_t device = 7);

    // Building the tree. Paths are absolute; missing parents become folders.
    // Every entry gets a fresh inode and default times (mtime, ctime, birthtime).
    void addDirectory(const std::string& path);
    void addFile(const std::string& path, const Bytes& content);
    void addFile(const std::string& path, std::string_view content);
    void addSymlink(const std::string& path, const std::string& target);
    void addOther(const std::string& path);  // a pipe, socket or device
    void remove(const std::string& path);     // the entry and everything below it
    bool exists(const std::string& path) const;

    void setXattr(const std::string& path, const std::string& name, const Bytes& value);
    void setTimes(const std::string& path, std::optional<FileTime> mtime, std::optional<FileTime> ctime,
                  std::optional<FileTime> birthtime);
    void setModified(const std::string& path, FileTime mtime);
    // A cloud placeholder: stat says dataless; content must never be read.
    void setDataless(const std::string& path, bool dataless = true);
    // The size stat reports, when it should differ from the content's length.
    void setReportedSize(const std::string& path, std::int64_t size);
    void setListingOrder(ListingOrder order);

    // Scripted failures: the operation on exactly this path fails with the
    // errno name (stat, listDirectory and readFile throw FileSystemError,
    // hash answers refused, readXattrs answers an empty list).
    void failOn(Operation op, const std::string& path, const std::string& errnoName);
    // Outcomes of successive raw hashing attempts of the path (the source's
    // hash retries once after an unstable attempt); when the script is used up
    // an attempt hashes the content.
    void scriptHashAttempts(const std::string& path, std::vector<HashOutcome> attempts);
    // Every attempt of this path is unstable (a file that keeps changing).
    void setAlwaysUnstable(const std::string& path);

    // Paths given to one operation, in call order.
    std::vector<std::string> calls(Operation op) const;
    // Raw hashing attempts made for the path (two when a retry happened).
    int hashAttempts(const std::string& path) const;
    void clearCalls();

    // FileSystemSource
    FileInfo stat(const std::string& path) const override;
    std::vector<std::string> listDirectory(const std::string& path) const override;
    Bytes readFile(const std::string& path, std::int64_t maxBytes) const override;
    std::vector<Xattr> readXattrs(const std::string& path, const std::vector<std::string>& names) const override;
    HashOutcome hash(const std::string& path) const override;

private:
    struct Node {
        FileInfo info;
        Bytes content;
        std::vector<std::string> children;  // names, in insertion order
        std::vector<Xattr> xattrs;
        std::optional<std::int64_t> reportedSize;
    };

    Node& insert(const std::string& path, FileKind kind);
    Node& node(const std::string& path);
    // The node, or a FileSystemError as the host would give it (ENOENT, ENOTDIR).
    const Node& lookup(const std::string& path) const;
    void record(Operation op, const std::string& path) const;
    std::optional<std::string> scriptedFailure(Operation op, const std::string& path) const;
    HashOutcome attempt(const std::string& path) const;

    std::string fsType_;
    std::int64_t device_;
    std::uint64_t nextInode_ = 100;
    ListingOrder order_ = ListingOrder::insertion;
    std::map<std::string, Node> nodes_;
    std::map<std::pair<int, std::string>, std::string> failures_;
    std::map<std::string, bool> alwaysUnstable_;

    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<HashOutcome>> hashScripts_;
    mutable std::map<std::string, int> hashAttempts_;
    mutable std::vector<std::pair<Operation, std::string>> calls_;
};

}  // namespace orvo::test
