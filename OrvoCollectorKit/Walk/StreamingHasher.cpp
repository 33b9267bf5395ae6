#include "OrvoCollectorKit/Walk/StreamingHasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Walk/ErrnoName.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

namespace {

const EVP_MD* sha256Method() {
    // Fetched once: an implicit fetch per file costs more than hashing a small file.
    static const EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
    }();
    return md;
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::size_t pageSize() {
    static const std::size_t size = ::sysconf(_SC_PAGESIZE) > 0 ? static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 4096;
    return size;
}

// The ranges of a file that were not in the page cache before the hasher read
// it, taken once up front: the kernel's read-ahead runs far ahead of the reads
// (megabytes), so residency looked up chunk by chunk would count our own
// read-ahead as someone else's cached data.
class CacheSnapshot {
public:
    // Small files are neither mapped nor dropped: the residency check would
    // cost more than reading them, and their pages are cheap to keep.
    CacheSnapshot(int fd, std::int64_t size) : size_(size), active_(size >= StreamingHasher::chunkSize) {
        if (!active_) return;
        constexpr std::int64_t window = 64 * 1048576;
        const auto page = static_cast<std::int64_t>(pageSize());
        std::vector<unsigned char> resident;
        for (std::int64_t offset = 0; offset < size && !everything_; offset += window) {
            const auto length = static_cast<std::size_t>(std::min(window, size - offset));
            void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
            if (map == MAP_FAILED) {
                everything_ = true;
                break;
            }
            resident.assign((length + pageSize() - 1) / pageSize(), 0);
            const bool ok = ::mincore(map, length, resident.data()) == 0;
            ::munmap(map, length);
            if (!ok) {
                everything_ = true;
                break;
            }
            for (std::size_t i = 0; i < resident.size(); ++i) {
                if (resident[i] & 1) continue;
                const std::int64_t start = offset + static_cast<std::int64_t>(i) * page;
                if (!runs_.empty() && runs_.back().second == start)
                    runs_.back().second = start + page;
                else
                    runs_.emplace_back(start, start + page);
            }
            // A badly fragmented cache is not worth tracking page by page.
            if (runs_.size() > 65536) everything_ = true;
        }
        if (everything_) runs_.clear();
    }

    // Drops the pages of [offset, offset + length) that were not cached before;
    // offsets come in increasing order.
    void dropReadByUs(int fd, std::int64_t offset, std::int64_t length) {
        if (!active_) return;
        const std::int64_t end = offset + length;
        if (everything_) {
            ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
            return;
        }
        for (; next_ < runs_.size() && runs_[next_].first < end; ++next_) {
            const std::int64_t from = std::max(offset, runs_[next_].first);
            const std::int64_t to = std::min(end, runs_[next_].second);
            if (from < to) ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
            if (runs_[next_].second > end) break;
        }
        // Bytes beyond the size seen at the start were never cached by anyone else.
        if (end > size_) {
            const std::int64_t from = std::max(offset, size_);
            ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(end - from), POSIX_FADV_DONTNEED);
        }
    }

private:
    std::int64_t size_;
    bool active_;
    bool everything_ = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs_;  // [start, end) not cached
    std::size_t next_ = 0;
};

// One chunk of the file as read: n > 0 bytes at data, n == 0 at the end, or
// n < 0 with the errno of a failed read.
struct Chunk {
    const unsigned char* data = nullptr;
    ssize_t n = 0;
    int error = 0;
};

// Reads the chunk at `offset`, repeating reads interrupted by a signal. By
// offset, not the descriptor's position: a descriptor held open for an upload
// is hashed as often as needed, and between its other reads.
Chunk readChunk(int fd, unsigned char* buffer, CacheSnapshot& cache, std::int64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, static_cast<std::size_t>(StreamingHasher::chunkSize), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {nullptr, -1, errno};
        if (n > 0) cache.dropReadByUs(fd, offset, n);
        return {buffer, n, 0};
    }
}

// The hashing thread's buffer and digest, made once per thread and reused by
// every file it hashes (a new 1 MiB buffer per file costs more than hashing a
// small file). A hash started from inside another's callback on the same
// thread gets its own.
struct ThreadScratch {
    std::unique_ptr<unsigned char[]> buffer;
    MdCtx ctx;
    Bytes head;  // the leading bytes for a sniff
    bool inUse = false;
};

class ScratchLease {
public:
    ScratchLease() {
        static thread_local ThreadScratch shared;
        scratch_ = shared.inUse ? &own_ : &shared;
        scratch_->inUse = true;
        if (!scratch_->buffer) scratch_->buffer.reset(new unsigned char[static_cast<std::size_t>(StreamingHasher::chunkSize)]);
        if (!scratch_->ctx) scratch_->ctx.reset(EVP_MD_CTX_new());
        if (!scratch_->ctx) throw std::bad_alloc();
    }
    ~ScratchLease() { scratch_->inUse = false; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    unsigned char* buffer() const { return scratch_->buffer.get(); }
    Bytes& head() const { return scratch_->head; }
    EVP_MD_CTX* ctx() const { return scratch_->ctx.get(); }

private:
    ThreadScratch own_;
    ThreadScratch* scratch_;
};

// Reads on the hashing thread, into the thread's buffer.
class SerialReader {
public:
    SerialReader(int fd, CacheSnapshot& cache, unsigned char* buffer) : fd_(fd), cache_(cache), buffer_(buffer) {}
    Chunk next() {
        Chunk c = readChunk(fd_, buffer_, cache_, offset_);
        if (c.n > 0) offset_ += c.n;
        return c;
    }

private:
    int fd_;
    CacheSnapshot& cache_;
    unsigned char* buffer_;
    std::int64_t offset_ = 0;
};

// Reads the next chunk on a thread of its own while the current one is hashed,
// so that copying out of the page cache does not hold up the digest. Two
// buffers; the reader stops at the end, at an error, or once it has read more
// than `limit` bytes (the hasher stops there too).
class PipelinedReader {
public:
    PipelinedReader(int fd, CacheSnapshot& cache, std::int64_t limit) : fd_(fd), cache_(cache), limit_(limit) {
        for (auto& slot : slots_) slot.buffer = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(StreamingHasher::chunkSize));
        thread_ = std::thread([this] { run(); });
    }
    ~PipelinedReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PipelinedReader(const PipelinedReader&) = delete;
    PipelinedReader& operator=(const PipelinedReader&) = delete;

    Chunk next() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            slots_[current_].full = false;
            current_ ^= 1;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return slots_[current_].full || done_; });
        if (!slots_[current_].full) return {nullptr, -1, EIO};
        holding_ = true;
        return slots_[current_].chunk;
    }

private:
    struct Slot {
        std::unique_ptr<unsigned char[]> buffer;
        Chunk chunk;
        bool full = false;
    };

    void run() {
        std::int64_t offset = 0;
        for (std::size_t i = 0;; i ^= 1) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !slots_[i].full || stop_; });
                if (stop_) break;
            }
            const Chunk c = readChunk(fd_, slots_[i].buffer.get(), cache_, offset);
            if (c.n > 0) offset += c.n;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[i].chunk = c;
                slots_[i].full = true;
            }
            changed_.notify_all();
            if (c.n <= 0 || offset > limit_) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    int fd_;
    CacheSnapshot& cache_;
    std::int64_t limit_;
    Slot slots_[2];
    std::size_t current_ = 0;
    bool holding_ = false;
    bool stop_ = false;
    bool done_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// From this size on, a second thread reads ahead; below it, starting a thread
// costs more than the overlap saves.
constexpr std::int64_t pipelineFrom = 4 * StreamingHasher::chunkSize;

}  // namespace

HashOutcome StreamingHasher::hash(const std::string& path) const { return hash(path, std::nullopt); }

HashOutcome StreamingHasher::hash(const std::string& path, const std::optional<FileStamp>& expected) const {
    // O_NONBLOCK keeps a named pipe swapped in at the path from blocking the open;
    // it changes nothing for regular files.
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return HashOutcome::refused(ErrnoName::name(errno));
    const FileDescriptor fd(raw);
    // The third stamp, of the path: catches a file replaced by a rename while it was read.
    return hashOpen(fd.get(), expected, [&]() -> std::optional<FileStamp> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return FileStamp::fromStat(st);
    }, Leading{}, nullptr);
}

HashOutcome StreamingHasher::hashOpen(int fd, const std::optional<FileStamp>& expected,
                                      const std::function<std::optional<FileStamp>()>& restamp, const Leading& leading,
                                      bool* dropped) const {
    if (dropped) *dropped = false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return HashOutcome::refused(ErrnoName::name(errno));
    if (S_ISDIR(st.st_mode)) return HashOutcome::refused(ErrnoName::name(EISDIR));
    if (!S_ISREG(st.st_mode)) return HashOutcome::refused(ErrnoName::name(EINVAL));
    const FileStamp first = FileStamp::fromStat(st);
    // Not the file that was walked: nothing of it is read or vouched for.
    if (expected && first != *expected) return HashOutcome::unstable();

    if (first.size > chunkSize) {
        // Local file systems ignore O_NONBLOCK for regular files; others may not.
        if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    std::optional<ScratchLease> scratch;
    try {
        scratch.emplace();
    } catch (const std::bad_alloc&) {
        return HashOutcome::refused(ErrnoName::name(ENOMEM));
    }
    EVP_MD_CTX* ctx = scratch->ctx();
    if (EVP_DigestInit_ex(ctx, sha256Method(), nullptr) != 1) return HashOutcome::refused(ErrnoName::name(ENOMEM));

    CacheSnapshot cache(fd, first.size);
    std::int64_t total = 0;
    bool grew = false;
    bool stopped = false;
    int readError = 0;
    bool digestFailed = false;
    Bytes& head = scratch->head();
    head.clear();
    bool sniffed = leading.bytes == 0 || !leading.drop;
    const auto sniff = [&]() {
        sniffed = true;
        stopped = leading.drop(head);
    };
    const auto consume = [&](auto& reader) {
        for (std::int64_t index = 0;; ++index) {
            const Chunk c = reader.next();
            if (c.n < 0) {
                readError = c.error;
                return;
            }
            if (c.n == 0) {
                if (!sniffed) sniff();
                return;
            }
            if (!sniffed) {
                const std::size_t take = std::min(leading.bytes - head.size(), static_cast<std::size_t>(c.n));
                head.insert(head.end(), c.data, c.data + take);
                if (head.size() == leading.bytes) {
                    sniff();
                    if (stopped) return;
                }
            }
            if (EVP_DigestUpdate(ctx, c.data, static_cast<std::size_t>(c.n)) != 1) {
                digestFailed = true;
                return;
            }
            total += c.n;
            if (afterChunk) afterChunk(index);
            // A file that keeps growing can never be stable; stop instead of chasing it.
            if (total > first.size) {
                grew = true;
                return;
            }
            // All the bytes the first stamp promised: whether more came, or any
            // changed, the last stamp tells, so the read that would find the end
            // is not needed.
            if (total == first.size) {
                if (!sniffed) sniff();
                return;
            }
        }
    };
    // Without a second thread or its buffers, the hash still runs, serially.
    std::optional<PipelinedReader> pipelined;
    if (first.size >= pipelineFrom) {
        try {
            pipelined.emplace(fd, cache, first.size);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (pipelined) {
        consume(*pipelined);
    } else {
        SerialReader serial(fd, cache, scratch->buffer());
        consume(serial);
    }
    if (stopped) {
        if (dropped) *dropped = true;
        return HashOutcome::unstable();
    }
    if (readError != 0) return HashOutcome::refused(ErrnoName::name(readError));
    if (digestFailed) return HashOutcome::refused(ErrnoName::name(EIO));

    if (grew || total != first.size) return HashOutcome::unstable();
    // The item by its name after the last read. Equal to the first stamp, it is
    // the same inode, and its change time has not moved since the open: the
    // open file cannot have changed in between, so a stamp of the descriptor
    // would add nothing.
    if (restamp) {
        const std::optional<FileStamp> last = restamp();
        if (!last || *last != first) return HashOutcome::unstable();
    } else {
        if (::fstat(fd, &st) != 0) return HashOutcome::refused(ErrnoName::name(errno));
        if (FileStamp::fromStat(st) != first) return HashOutcome::unstable();
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return HashOutcome::refused(ErrnoName::name(EIO));
    return HashOutcome::stable(CollectorDigest::hex(std::span<const std::uint8_t>(digest, length)), total);
}

std::string StreamingHasher::oneShot(std::string_view data) { return CollectorDigest::sha256Hex(data); }

std::string StreamingHasher::oneShot(const Bytes& data) { return CollectorDigest::sha256Hex(data); }

}  // namespace orvo
