#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

namespace orvo {

// The event flags that the file-event journal reads, with the bit values of
// the platform's event stream.
class FileEventFlags {
public:
    using RawValue = std::uint32_t;

    constexpr FileEventFlags() noexcept = default;
    constexpr explicit FileEventFlags(RawValue raw) noexcept : raw_(raw) {}
    constexpr FileEventFlags(std::initializer_list<FileEventFlags> members) noexcept {
        for (FileEventFlags m : members) raw_ |= m.raw_;
    }

    static const FileEventFlags mustScanSubDirs;
    static const FileEventFlags userDropped;
    static const FileEventFlags kernelDropped;
    static const FileEventFlags eventIDsWrapped;
    static const FileEventFlags historyDone;
    static const FileEventFlags rootChanged;
    static const FileEventFlags itemIsFile;
    static const FileEventFlags itemIsDir;
    // Events were lost or the root moved: only a walk of everything is safe.
    static const FileEventFlags needsFullRewalk;

    constexpr RawValue rawValue() const noexcept { return raw_; }
    constexpr bool contains(FileEventFlags other) const noexcept { return (raw_ & other.raw_) == other.raw_; }
    // At least one bit in common.
    constexpr bool meets(FileEventFlags other) const noexcept { return (raw_ & other.raw_) != 0; }
    constexpr bool isSubset(FileEventFlags of) const noexcept { return (raw_ & ~of.raw_) == 0; }
    constexpr bool empty() const noexcept { return raw_ == 0; }
    constexpr FileEventFlags unionWith(FileEventFlags o) const noexcept { return FileEventFlags(raw_ | o.raw_); }
    constexpr FileEventFlags intersection(FileEventFlags o) const noexcept { return FileEventFlags(raw_ & o.raw_); }
    constexpr void insert(FileEventFlags o) noexcept { raw_ |= o.raw_; }
    constexpr void remove(FileEventFlags o) noexcept { raw_ &= ~o.raw_; }
    constexpr FileEventFlags operator|(FileEventFlags o) const noexcept { return unionWith(o); }
    constexpr FileEventFlags operator&(FileEventFlags o) const noexcept { return intersection(o); }

    friend constexpr bool operator==(FileEventFlags, FileEventFlags) = default;

private:
    RawValue raw_ = 0;
};

inline constexpr FileEventFlags FileEventFlags::mustScanSubDirs(0x1u);
inline constexpr FileEventFlags FileEventFlags::userDropped(0x2u);
inline constexpr FileEventFlags FileEventFlags::kernelDropped(0x4u);
inline constexpr FileEventFlags FileEventFlags::eventIDsWrapped(0x8u);
inline constexpr FileEventFlags FileEventFlags::historyDone(0x10u);
inline constexpr FileEventFlags FileEventFlags::rootChanged(0x20u);
inline constexpr FileEventFlags FileEventFlags::itemIsFile(0x10000u);
inline constexpr FileEventFlags FileEventFlags::itemIsDir(0x20000u);
inline constexpr FileEventFlags FileEventFlags::needsFullRewalk(0x2Eu);

// One reported change: the path as the event stream gave it, its flags and
// the stream's event id.
struct FileChange {
    std::string path;
    FileEventFlags flags;
    std::uint64_t eventID = 0;

    friend bool operator==(const FileChange&, const FileChange&) = default;
};

}  // namespace orvo
