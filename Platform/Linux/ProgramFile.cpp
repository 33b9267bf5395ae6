#include "Platform/Linux/ProgramFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace orvo {

namespace {

// The path /proc/self/exe names; none when it cannot be read or is cut short.
std::optional<std::string_view> programPath(std::array<char, 4096>& buffer) noexcept {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) return std::nullopt;
    buffer[static_cast<std::size_t>(n)] = '\0';
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<ProgramFile> ProgramFile::current() noexcept {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
    return ProgramFile(st.st_dev, st.st_ino);
}

bool ProgramFile::stillInstalled() const noexcept {
    std::array<char, 4096> buffer{};
    // Unreadable /proc says nothing of the program: it is taken as there.
    if (!programPath(buffer)) return true;
    // A removed program is named "<path> (deleted)", which no file answers
    // (or another file does); a replaced one is another file under its name.
    struct stat named {};
    if (::stat(buffer.data(), &named) != 0) return false;
    return named.st_dev == device_ && named.st_ino == inode_;
}

}  // namespace orvo
