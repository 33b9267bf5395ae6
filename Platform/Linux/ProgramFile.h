#pragma once
#include <sys/types.h>

#include <optional>

namespace orvo {

// The program file this process runs from, as it was when it was first looked
// at. A package removal unlinks it (the kernel then names it "... (deleted)")
// and an upgrade puts another file under its name: either way this process no
// longer runs the installed program.
class ProgramFile {
public:
    // The file /proc/self/exe names now; none when it cannot be looked at.
    static std::optional<ProgramFile> current() noexcept;
    // Whether the program is still on disk under its name as the same file.
    bool stillInstalled() const noexcept;

private:
    ProgramFile(dev_t device, ino_t inode) noexcept : device_(device), inode_(inode) {}
    dev_t device_;
    ino_t inode_;
};

}  // namespace orvo
