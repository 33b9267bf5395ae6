// ZIP reader on hostile bytes: open, list, extract every member to a sink and
// through the in-memory form with a limit. Any input must end in a typed error
// or a result; nothing may crash, leak or allocate from declared sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "OrvoCollectorKit/Formats/CRC32.h"
#include "OrvoCollectorKit/Formats/ZipArchive.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace {

// One in-memory file for the whole run, reopened by path as the reader does.
struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile() {
        fd = memfd_create("fuzz_zip", MFD_CLOEXEC);
        if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
    }
    bool set(const std::uint8_t* data, std::size_t size) {
        if (fd < 0 || ftruncate(fd, 0) != 0) return false;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    if (!file.set(data, size)) return 0;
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
    } catch (const std::system_error&) {
    }
    return 0;
}
