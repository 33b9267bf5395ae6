#pragma once
#include <stdexcept>
#include <string>

namespace orvo {

// The failure of file access, staging and chunk reading: the errno name of the
// call that failed, such as "ENOENT", "EACCES", "ENOTDIR", "ELOOP".
class FileSystemError : public std::runtime_error {
public:
    explicit FileSystemError(std::string code);
    // The error named after a host errno value (ErrnoName::name).
    static FileSystemError fromErrno(int errnoValue);

    const std::string& code() const noexcept { return code_; }

    friend bool operator==(const FileSystemError& a, const FileSystemError& b) { return a.code_ == b.code_; }

private:
    std::string code_;
};

}  // namespace orvo
