// An .emlx file of hostile bytes: the count line and the property-list
// trailer are read from a real file, as the mail source reads them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvoCollectorAgent/Sources/EMLX.h"

namespace {

struct InputFile {
    int fd = -1;
    std::string path;
    InputFile() {
        path = (std::filesystem::temp_directory_path() / "fuzz_emlx-XXXXXX").string();
        fd = mkstemp(path.data());
        if (fd < 0) std::abort();
    }
    ~InputFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    void set(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static InputFile file;
    file.set(data, size);
    const auto layout = orvo::EMLX::layout(file.path);
    if (layout) {
        if (layout->prefixLength <= 0 || layout->messageLength < 0) __builtin_trap();
        (void)orvo::EMLX::readTrailer(file.path, layout->prefixLength + layout->messageLength);
    }
    (void)orvo::EMLX::readTrailer(file.path, 0);
    return 0;
}
