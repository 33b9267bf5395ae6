// ZIP reader on hostile bytes: open, list, extract every member to a sink and
// through the in-memory form with a limit. Any input must end in a typed error
// or a result; nothing may crash, leak or allocate from declared sizes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "OrvoCollectorKit/Formats/CRC32.h"
#include "OrvoCollectorKit/Formats/ZipArchive.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orvo::fuzz::InputFile file("fuzz_zip");
    file.set(data, size);
    try {
        const auto archive = orvo::ZipArchive::open(file.path());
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
