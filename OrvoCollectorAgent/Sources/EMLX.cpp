#include "OrvoCollectorAgent/Sources/EMLX.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "OrvoCollectorAgent/Sources/RFC822.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

constexpr std::size_t countLineLimit = 32;
constexpr std::size_t trailerLimit = 1048576;

// Mail's files are never links; one swapped in must not be followed.
FileDescriptor openForReading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::optional<std::int64_t> decimal(const std::string& text) {
    if (text.empty() || !UTF8::isASCII(text)) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulated negatively so that the full range fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) return std::nullopt;
        return -value;
    }
    return value;
}

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

}  // namespace

std::optional<EMLX> EMLX::layout(const std::string& path) {
    const FileDescriptor fd = openForReading(path);
    if (!fd.isOpen()) return std::nullopt;
    char buffer[countLineLimit];
    const ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    const std::string_view head(buffer, static_cast<std::size_t>(n));
    const std::size_t lineFeed = head.find('\n');
    if (lineFeed == std::string_view::npos) return std::nullopt;
    const std::string text = RFC822::trim(UTF8::lossy(head.substr(0, lineFeed)));
    const auto count = decimal(text);
    if (!count || *count < 0) return std::nullopt;
    return EMLX{static_cast<std::int64_t>(lineFeed) + 1, *count};
}

std::map<std::string, std::int64_t> EMLX::readTrailer(const std::string& path, std::int64_t offset) {
    std::map<std::string, std::int64_t> result;
    if (offset < 0) return result;
    const FileDescriptor fd = openForReading(path);
    if (!fd.isOpen()) return result;
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return result;
    std::vector<char> bytes(trailerLimit);
    const ssize_t n = readSome(fd.get(), bytes.data(), bytes.size());
    if (n <= 0) return result;

    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(n), &raw);
    const std::unique_ptr<void, PlistFree> root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT) return result;

    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(raw, &iter);
    if (!iter) return result;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(raw, iter, &key, &value);
        if (!key) break;
        const std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
        if (!value || plist_get_node_type(value) != PLIST_UINT) continue;
        std::uint64_t number = 0;
        plist_get_uint_val(value, &number);
        // The library keeps a negative integer as its two's complement.
        result[key] = static_cast<std::int64_t>(number);
    }
    std::free(iter);
    return result;
}

}  // namespace orvo
