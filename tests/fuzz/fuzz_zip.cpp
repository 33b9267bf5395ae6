// ZIP reader on hostile bytes: open, list, extract every member to a sink and
// through the in-memory form with a limit. Any input must end in a typed error
// or a result; nothing may crash, leak or allocate from declared sizes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "OrvoCollectorKit/Formats/CRC32.h"
#include "OrvoCollectorKit/Formats/ZipArchive.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace {

// One regular temporary file for the whole run, rewritten for each input and
// opened by path as the reader does (it refuses links and anything that is
// not a regular file, so /proc/self/fd paths would never get past the open).
struct InputFile {
    int fd = -1;
    std::string path;
    InputFile() {
        path = (std::filesystem::temp_directory_path() / "fuzz_zip-XXXXXX").string();
        fd = mkstemp(path.data());
        if (fd < 0) std::abort();
    }
    ~InputFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Overwrites, then cuts to length: a cut to zero before each write would
    // make ext4 flush the file to disk whenever the reader closes it.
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
    try {
        const auto archive = orvo::ZipArchive::open(file.path);
        for (const auto& member : archive.members) {
            (void)member.isDirectory();
            std::uint64_t received = 0;
            orvo::CRC32 crc;
            try {
                archive.extract(member, [&](std::span<const std::uint8_t> chunk) {
                    received += chunk.size();
                    crc.update(chunk.data(), chunk.data() + chunk.size());
                });
                if (received != member.size || crc.value() != member.crc32) __builtin_trap();
            } catch (const orvo::ZipArchive::ZipError& e) {
                if (received > member.size) __builtin_trap();
                (void)e.code();
            }
            try {
                (void)archive.data(member, 1 << 20);
            } catch (const orvo::ZipArchive::ZipError&) {
            }
        }
    } catch (const orvo::ZipArchive::ZipError& e) {
        (void)e.code();
    } catch (const orvo::FileSystemError&) {
        // The input is a readable regular file: a refusal here means the
        // target has gone hollow, so say so at once.
        std::abort();
    } catch (const std::system_error&) {
        std::abort();
    }
    return 0;
}
