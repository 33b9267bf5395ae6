#include "OrvoCollectorKit/Formats/ZipArchive.h"

#include "OrvoCollectorKit/Formats/HandedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "OrvoCollectorKit/Formats/CRC32.h"
#include "OrvoCollectorKit/Formats/Inflater.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/StagedStreamWriter.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50u;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50u;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50u;
constexpr std::uint32_t kCentralSignature = 0x02014b50u;
constexpr std::uint32_t kLocalSignature = 0x04034b50u;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kTailWindow = 22 + 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kReadChunk = 1048576;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFFu;

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }

// a + b, or none when the sum does not fit in 64 bits.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

[[noreturn]] void throwIO(int err) { throw std::system_error(err, std::generic_category(), "zip read"); }

// An archive file opened for reading; closed on every path out.
class File {
public:
    explicit File(const std::string& path) {
        int fd;
        do {
            // Never through a link, and never blocking on a FIFO put in the archive's place.
            fd = HandedFile::openForReading(path, O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throw FileSystemError::fromErrno(errno);
        fd_.reset(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw FileSystemError::fromErrno(errno);
        if (!S_ISREG(st.st_mode)) throw FileSystemError::fromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }

    std::uint64_t length() const {
        const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end < 0) throwIO(errno);
        return static_cast<std::uint64_t>(end);
    }

    // Reads up to `count` bytes at `offset`, stopping early only at the end of
    // the file. Offsets beyond what a file offset can hold read nothing.
    std::size_t readAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
        std::size_t done = 0;
        constexpr auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        while (done < count) {
            const auto at = add(offset, done);
            if (!at || *at > maxOffset) break;
            const std::size_t want = std::min<std::size_t>(count - done, std::size_t(1) << 30);
            const ssize_t n = ::pread(fd_.get(), into + done, want, static_cast<off_t>(*at));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwIO(errno);
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    FileDescriptor fd_;  // a failure to close changes nothing read
};

// Sequential reader over the central directory [start, end) with a bounded
// buffer: a directory is never held whole, whatever size it declares.
class DirectoryReader {
public:
    DirectoryReader(const File& file, std::uint64_t start, std::uint64_t end)
        : file_(file), next_(start), end_(end), preferred_(static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, end - start))) {}

    // Makes `count` bytes available at data(); false when the directory (or the
    // file) ends first.
    bool ensure(std::size_t count) {
        if (tail_ - head_ >= count) return true;
        if (head_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        const std::size_t capacity = std::max(count, preferred_);
        if (buffer_.size() < capacity) buffer_.resize(capacity);
        while (tail_ < count) {
            const std::uint64_t available = end_ - next_;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - tail_, available));
            if (want == 0) return false;
            const std::size_t got = file_.readAt(next_, buffer_.data() + tail_, want);
            next_ += got;
            tail_ += got;
            if (got < want) return tail_ >= count;
        }
        return true;
    }
    const std::uint8_t* data() const { return buffer_.data() + head_; }
    void consume(std::size_t count) { head_ += count; }
    // Skips bytes that need not be read (comments); false past the directory's end.
    bool skip(std::uint64_t count) {
        const std::size_t inBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(count, tail_ - head_));
        head_ += inBuffer;
        count -= inBuffer;
        if (count > end_ - next_) return false;
        next_ += count;
        return true;
    }

private:
    static constexpr std::size_t kBuffer = 262144;  // holds any one header (46 + 3 * 65535)
    const File& file_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::size_t preferred_;  // a small directory gets a small buffer
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

ZipArchive::Member memberFromHeader(const std::uint8_t* h) {
    ZipArchive::Member m;
    m.flags = le16(h + 8);
    m.method = le16(h + 10);
    const std::uint16_t dosTime = le16(h + 12);
    const std::uint16_t dosDate = le16(h + 14);
    m.crc32 = le32(h + 16);
    m.compressedSize = le32(h + 20);
    m.size = le32(h + 24);
    const std::size_t n = le16(h + 28);
    const std::size_t extraLength = le16(h + 30);
    m.localHeaderOffset = le32(h + 42);
    m.path = ZipArchive::decodeName(std::span<const std::uint8_t>(h + kCentralHeaderSize, n));
    m.modifiedLocal = ZipArchive::dosTimeText(dosDate, dosTime);

    // ZIP64 extended information: 8-byte values for the 32-bit fields that hold
    // the marker, in the order size, compressed size, local header offset.
    const std::uint8_t* extra = h + kCentralHeaderSize + n;
    std::size_t pos = 0;
    while (pos <= extraLength && extraLength - pos >= 4) {
        const std::uint16_t tag = le16(extra + pos);
        const std::size_t dataLength = le16(extra + pos + 2);
        if (tag == 0x0001) {
            const std::size_t blockEnd = std::min(extraLength, pos + 4 + dataLength);
            std::size_t at = pos + 4;
            for (std::uint64_t* field : {&m.size, &m.compressedSize, &m.localHeaderOffset}) {
                if (*field != kMarker32) continue;
                if (blockEnd < at || blockEnd - at < 8) continue;
                *field = le64(extra + at);
                at += 8;
            }
        }
        pos += 4 + dataLength;
    }
    return m;
}

}  // namespace

namespace {
const char* codeOf(ZipArchive::ZipError::Case c) {
    using Case = ZipArchive::ZipError::Case;
    switch (c) {
        case Case::unsupportedMethod: return "EMETHOD";
        case Case::notAZip: return "ENOTZIP";
        case Case::truncated: return "ETRUNC";
        case Case::encrypted: return "EENCRYPTED";
        case Case::crcMismatch: return "ECRC";
        case Case::sizeMismatch: return "ESIZE";
        case Case::inflate: return "EINFLATE";
    }
    return "EIO";
}
}  // namespace

ZipArchive::ZipError::ZipError(Case c, std::uint16_t method)
    : std::runtime_error(std::string("zip archive: ") + codeOf(c)), case_(c), method_(method) {}

std::string ZipArchive::ZipError::code() const { return codeOf(case_); }

std::optional<std::string> ZipArchive::dosTimeText(std::uint16_t date, std::uint16_t time) {
    if (date == 0) return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + ((date >> 9) & 0x7F), (date >> 5) & 0x0F,
                  date & 0x1F, (time >> 11) & 0x1F, (time >> 5) & 0x3F, 2 * (time & 0x1F));
    return std::string(text);
}

std::string ZipArchive::decodeName(std::span<const std::uint8_t> name) {
    std::string out;
    out.reserve(name.size());
    const bool utf8 = UTF8::isValid(name.data(), name.size());
    for (std::uint8_t b : name) {
        if (b == '\\')
            out.push_back('/');
        else if (b >= 0x80 && !utf8)
            out.push_back('_');
        else
            out.push_back(static_cast<char>(b));
    }
    return out;
}

ZipArchive ZipArchive::open(const std::string& path) {
    File file(path);
    ZipArchive archive;
    archive.path = path;
    archive.fileSize = file.length();

    // The end record lies in the last 22 + 65,535 bytes (its comment is at most 65,535).
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(archive.fileSize, kTailWindow));
    std::vector<std::uint8_t> tail(window);
    tail.resize(file.readAt(archive.fileSize - window, tail.data(), window));
    if (tail.size() < kEndRecordSize) throw ZipError::notAZip();
    std::size_t record = tail.size() - kEndRecordSize;
    for (;;) {
        if (le32(tail.data() + record) == kEndSignature) break;
        if (record == 0) throw ZipError::notAZip();
        --record;
    }
    const std::uint8_t* end = tail.data() + record;
    std::uint64_t count = le16(end + 10);
    std::uint64_t directorySize = le32(end + 12);
    std::uint64_t directoryOffset = le32(end + 16);

    if ((directoryOffset == kMarker32 || directorySize == kMarker32 || count == 0xFFFF) && record >= 20 &&
        le32(end - 20) == kZip64LocatorSignature) {
        const std::uint64_t zip64Offset = le64(end - 20 + 8);
        std::array<std::uint8_t, 56> z{};
        if (file.readAt(zip64Offset, z.data(), z.size()) < z.size() || le32(z.data()) != kZip64EndSignature)
            throw ZipError::truncated();
        count = le64(z.data() + 32);
        directorySize = le64(z.data() + 40);
        directoryOffset = le64(z.data() + 48);
    }

    const auto directoryEnd = add(directoryOffset, directorySize);
    if (!directoryEnd || *directoryEnd > archive.fileSize) throw ZipError::truncated();

    // The declared count is only a loop bound: every header consumes at least 46
    // bytes of a directory that lies within the file, so the loop ends there.
    DirectoryReader reader(file, directoryOffset, *directoryEnd);
    // Room for as many members as the directory's real bytes can hold, no more.
    archive.members.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, directorySize / kCentralHeaderSize)));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.ensure(kCentralHeaderSize)) throw ZipError::truncated();
        const std::uint8_t* h = reader.data();
        if (le32(h) != kCentralSignature) throw ZipError::truncated();
        const std::size_t n = le16(h + 28), m = le16(h + 30), k = le16(h + 32);
        if (!reader.ensure(kCentralHeaderSize + n + m)) throw ZipError::truncated();
        archive.members.push_back(memberFromHeader(reader.data()));
        reader.consume(kCentralHeaderSize + n + m);
        if (!reader.skip(k)) throw ZipError::truncated();
    }
    return archive;
}

namespace {

// Bytes of the archive that a reader reads from the position asked for:
// members lie one after another, so one read serves the headers and data of
// many small ones. A single extraction reads only what it needs.
constexpr std::size_t kReadAhead = 262144;

// A window of the archive's bytes, refilled by one read whenever a range asked
// for is not wholly inside it; never larger than the largest read chunk.
class ReadWindow {
public:
    explicit ReadWindow(std::size_t readAhead) : readAhead_(readAhead) {}

    // Up to `count` (at most kReadChunk) bytes at `offset`, fewer only where
    // the file ends; valid until the next call.
    std::span<const std::uint8_t> read(const File& file, std::uint64_t offset, std::size_t count, std::uint64_t fileSize) {
        if (offset >= start_ && offset - start_ <= length_ && length_ - (offset - start_) >= count)
            return {data_.get() + (offset - start_), count};
        std::size_t want = count;
        if (offset < fileSize)
            want = std::max<std::size_t>(count, static_cast<std::size_t>(std::min<std::uint64_t>(readAhead_, fileSize - offset)));
        want = std::min(want, kReadChunk);
        if (capacity_ < want) {
            length_ = 0;
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
            capacity_ = want;
        }
        start_ = offset;
        length_ = 0;
        length_ = file.readAt(offset, data_.get(), want);
        return {data_.get(), std::min(count, length_)};
    }

    void clear() noexcept { length_ = 0; }

private:
    std::size_t readAhead_;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
};

}  // namespace

// Deflated members up to this size are decoded in one call into a buffer
// (much faster for the many small members of an export), larger ones stream
// through the inflater's window. The buffer grows to at most this size,
// whatever sizes the archive declares.
constexpr std::size_t kWholeMember = 262144;

struct ZipArchive::Reader::State {
    std::string path;
    std::uint64_t fileSize;
    std::unique_ptr<File> file;
    std::unique_ptr<Inflater> inflater;
    ReadWindow window;
    std::unique_ptr<std::uint8_t[]> whole;
    std::size_t wholeCapacity;
};

ZipArchive::Reader::Reader(const ZipArchive& archive) : Reader(archive, kReadAhead) {}
ZipArchive::Reader::Reader(const ZipArchive& archive, std::size_t readAhead)
    : state_(std::make_unique<State>(
          State{archive.path, archive.fileSize, nullptr, nullptr, ReadWindow(readAhead), nullptr, 0})) {}
ZipArchive::Reader::~Reader() = default;
ZipArchive::Reader::Reader(Reader&&) noexcept = default;
ZipArchive::Reader& ZipArchive::Reader::operator=(Reader&&) noexcept = default;

void ZipArchive::Reader::extract(const Member& member, const Sink& sink) {
    if (member.isEncrypted()) throw ZipError::encrypted();
    if (member.method != 0 && member.method != 8) throw ZipError::unsupportedMethod(member.method);

    State& s = *state_;
    if (!s.file) {
        s.window.clear();
        s.file = std::make_unique<File>(s.path);
    }
    const File& file = *s.file;
    if (member.localHeaderOffset >= s.fileSize) throw ZipError::truncated();
    std::uint64_t dataStart;
    {
        const auto local = s.window.read(file, member.localHeaderOffset, kLocalHeaderSize, s.fileSize);
        if (local.size() < kLocalHeaderSize || le32(local.data()) != kLocalSignature) throw ZipError::truncated();
        dataStart = member.localHeaderOffset + kLocalHeaderSize + le16(local.data() + 26) +
                    le16(local.data() + 28);  // < fileSize + 2^17: no overflow
    }
    const auto dataEnd = add(dataStart, member.compressedSize);
    if (!dataEnd || *dataEnd > s.fileSize) throw ZipError::truncated();

    if (member.method == 8 && member.size <= kWholeMember && member.compressedSize <= kReadChunk &&
        wholeMember(member, dataStart, sink))
        return;

    CRC32 crc;
    std::uint64_t produced = 0;
    auto deliver = [&](std::span<const std::uint8_t> chunk) {
        produced += chunk.size();
        if (produced > member.size) throw ZipError::sizeMismatch();
        crc.update(chunk.data(), chunk.data() + chunk.size());
        if (!chunk.empty()) sink(chunk);
    };
    Inflater* inflater = nullptr;
    if (member.method == 8) {
        if (s.inflater)
            s.inflater->reset();
        else
            s.inflater = std::make_unique<Inflater>();
        inflater = s.inflater.get();
    }
    const Inflater::Sink inflated = [&](std::span<const std::uint8_t> chunk) { deliver(chunk); };

    // Bounded by the file's real length (checked above), never by a declared size alone.
    std::uint64_t at = dataStart;
    std::uint64_t remaining = member.compressedSize;
    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadChunk));
        const auto chunk = s.window.read(file, at, want, s.fileSize);
        if (chunk.size() < want) throw ZipError::truncated();
        at += want;
        remaining -= want;
        if (!inflater) {
            deliver(chunk);
        } else if (!inflater->finished()) {
            inflater->process(chunk.data(), want, remaining == 0, inflated);
        }
    }
    if (inflater && !inflater->finished()) {
        if (!inflater->process(nullptr, 0, true, inflated)) throw ZipError::sizeMismatch();
    }
    if (produced != member.size) throw ZipError::sizeMismatch();
    if (crc.value() != member.crc32) throw ZipError::crcMismatch();
}

bool ZipArchive::Reader::wholeMember(const Member& member, std::uint64_t dataStart, const Sink& sink) {
    State& s = *state_;
    const auto compressed = static_cast<std::size_t>(member.compressedSize);
    const auto size = static_cast<std::size_t>(member.size);
    const auto input = s.window.read(*s.file, dataStart, compressed, s.fileSize);
    if (input.size() < compressed) throw ZipError::truncated();
    if (s.wholeCapacity < size) {
        const std::size_t capacity = std::min(kWholeMember, std::max(std::bit_ceil(size), std::size_t{16384}));
        s.whole = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        s.wholeCapacity = capacity;
    }
    if (!s.inflater) s.inflater = std::make_unique<Inflater>();
    // Anything but exactly the declared size: the streaming path finds out
    // what is wrong and fails as it always has.
    if (!s.inflater->inflateWhole(input, {s.whole.get(), size})) return false;
    CRC32 crc;
    crc.update(s.whole.get(), s.whole.get() + size);
    // Handed out in the inflater's chunk size, as the streaming path does.
    for (std::size_t at = 0; at < size; at += Inflater::capacity)
        sink(std::span<const std::uint8_t>(s.whole.get() + at, std::min(Inflater::capacity, size - at)));
    if (crc.value() != member.crc32) throw ZipError::crcMismatch();
    return true;
}

void ZipArchive::Reader::extract(const Member& member, StagedStreamWriter& writer) {
    extract(member, Sink([&writer](std::span<const std::uint8_t> chunk) { writer.write(chunk.data(), chunk.size()); }));
}

void ZipArchive::Reader::extract(const Member& member, Bytes& buffer) {
    extract(member, Sink([&buffer](std::span<const std::uint8_t> chunk) { buffer.insert(buffer.end(), chunk.begin(), chunk.end()); }));
}

void ZipArchive::extract(const Member& member, const Sink& sink) const { Reader(*this, 0).extract(member, sink); }

void ZipArchive::extract(const Member& member, StagedStreamWriter& writer) const {
    extract(member, Sink([&writer](std::span<const std::uint8_t> chunk) { writer.write(chunk.data(), chunk.size()); }));
}

void ZipArchive::extract(const Member& member, Bytes& buffer) const {
    extract(member, Sink([&buffer](std::span<const std::uint8_t> chunk) { buffer.insert(buffer.end(), chunk.begin(), chunk.end()); }));
}

Bytes ZipArchive::data(const Member& member, std::uint64_t limit) const {
    if (member.size > limit) throw ZipError::sizeMismatch();
    Bytes out;
    extract(member, out);
    return out;
}

}  // namespace orvo
