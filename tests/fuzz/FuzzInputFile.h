#pragma once
// One regular temporary file for a whole fuzzing run, rewritten for each input
// and opened by path as the readers do (they refuse links and anything that is
// not a regular file, so /proc/self/fd paths would never get past the open).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvo::fuzz {

class InputFile {
public:
    // `stem` names the file in the temporary folder (stem-XXXXXX).
    explicit InputFile(const char* stem) {
        path_ = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        fd_ = mkstemp(path_.data());
        if (fd_ < 0) std::abort();
    }
    ~InputFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::string& path() const noexcept { return path_; }

    // Overwrites, then cuts to length: a cut to zero before each write would
    // make ext4 flush the file to disk whenever the reader closes it.
    void set(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace orvo::fuzz
