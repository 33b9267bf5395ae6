// Whole files through the text extractor, each kind chosen by the first byte:
// PDF, office ZIP, OpenDocument, RTF, HTML and plain text. Any input gives
// text within the limit or nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvoCollectorAgent/Index/TextExtractor.h"

namespace {

struct InputFile {
    int fd = -1;
    std::string path;
    InputFile() {
        path = (std::filesystem::temp_directory_path() / "fuzz_extract-XXXXXX").string();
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
    static const char* const names[] = {"a.pdf", "a.docx", "a.xlsx", "a.pptx", "a.odt", "a.rtf", "a.html", "a.txt"};
    if (size == 0) return 0;
    const char* name = names[data[0] % 8];
    file.set(data + 1, size - 1);
    const auto text = orvo::TextExtractor::extract(file.path, std::string(name), std::nullopt, nullptr);
    if (text && text->size() > orvo::TextExtractor::maxTextBytes) __builtin_trap();
    return 0;
}
