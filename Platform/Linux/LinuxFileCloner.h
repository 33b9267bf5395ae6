#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "OrvoCollectorAgent/Sources/FileCloner.h"

namespace orvo {

// Snapshots on Linux: ioctl(FICLONE) where the file system shares extents,
// else copy_file_range, else plain reads and writes. The three steps are
// virtual so that tests can make any of them fail.
class LinuxFileCloner : public FileCloner {
public:
    bool copy(const std::string& from, const std::string& to) const override;

protected:
    // Each returns what the system call returns (-1 with errno set on failure).
    virtual int cloneRange(int from, int to) const;
    virtual ssize_t copyRange(int from, off_t* fromOffset, int to, off_t* toOffset, std::size_t length) const;
    virtual ssize_t readAt(int fd, void* buffer, std::size_t length, off_t offset) const;
    virtual ssize_t writeAt(int fd, const void* buffer, std::size_t length, off_t offset) const;

private:
    void copyData(int from, int to) const;
};

}  // namespace orvo
