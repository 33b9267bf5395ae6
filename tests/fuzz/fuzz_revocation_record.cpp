// The revocation record is read back from the state folder at every start:
// whatever the file holds, reading it must never crash, and what it gives
// back is written and read again unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"

namespace {

// One private folder for the whole run, its record rewritten for each input,
// removed when the run ends.
const std::string& folder() {
    static const std::string* const path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-revocation-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return new std::string(pattern);  // outlives the exit handler below
    }();
    static const int removed = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*path, ignored);
    });
    (void)removed;
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = folder() + "/" + orvo::RevocationRecord::fileName;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const std::optional<orvo::RevocationRecord> record = orvo::RevocationRecord::load(folder());
    if (!record) return 0;
    // What was read writes and reads back as it was (the record is rewritten
    // when the wipe says what is left).
    ::unlink(file.c_str());
    try {
        orvo::RevocationRecord{record->deviceID, record->revokedAt}.save(folder());
        orvo::RevocationRecord::recordLeft(folder(), record->left, record->secretPlace, record->folderMark);
    } catch (const std::exception&) {
        return 0;  // text the canonical form cannot write is refused, not a crash
    }
    const std::optional<orvo::RevocationRecord> again = orvo::RevocationRecord::load(folder());
    orvo::RevocationRecord expected = *record;
    if (expected.left.empty()) {
        expected.secretPlace.reset();
        expected.folderMark.reset();
    }
    if (!again || !(*again == expected)) std::abort();
    return 0;
}
