#include "OrvoCollectorKit/Walk/StagedStreamWriter.h"

#include "OrvoCollectorKit/Walk/PrivateFolders.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "OrvoCollectorKit/Walk/ErrnoName.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

struct StagedStreamWriter::Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Digest() {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw FileSystemError(ErrnoName::name(ENOMEM));
        }
    }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
};

namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

StagedStreamWriter::StagedStreamWriter(std::string path) : StagedStreamWriter(parentOf(path), lastName(path)) {
    if (path.empty()) throw FileSystemError(ErrnoName::name(ENOENT));
    path_ = std::move(path);
}

StagedStreamWriter::StagedStreamWriter(const std::string& stagingFolder, const std::string& relative)
    : digest_(std::make_unique<Digest>()) {
    if (relative.empty() || relative.front() == '/') throw FileSystemError(ErrnoName::name(ENOENT));
    path_ = stagingFolder.empty() ? relative : (stagingFolder == "/" ? "/" : stagingFolder + "/") + relative;
    PrivateFolders::make(stagingFolder);
    int at = ::open(stagingFolder.empty() ? "." : stagingFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) throw FileSystemError::fromErrno(errno);
    folder_.reset(at);
    // Every folder below is made and entered by name from the one above it;
    // a link or file in a folder's place stops here.
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = relative.substr(start, slash - start);
        if (name.empty() || name == "." || name == "..") throw FileSystemError(ErrnoName::name(EINVAL));
        if (::mkdirat(folder_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) throw FileSystemError::fromErrno(errno);
        at = ::openat(folder_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (at < 0) {
            const int failure = errno;
            struct stat st {};
            // A link in a folder's place is refused as a link.
            if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                throw FileSystemError(ErrnoName::name(ELOOP));
            throw FileSystemError::fromErrno(failure);
        }
        folder_.reset(at);
    }
    name_ = relative.substr(start);
    if (name_.empty() || name_ == "." || name_ == "..") throw FileSystemError(ErrnoName::name(EINVAL));
    // Whatever stands at the name (an old copy, a link, a file with other modes)
    // is removed, never opened; the new file is created with its final mode.
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    const int fd = ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileSystemError::fromErrno(errno);
    fd_.reset(fd);
}

StagedStreamWriter::~StagedStreamWriter() { closeQuietly(); }

StagedStreamWriter::StagedStreamWriter(StagedStreamWriter&& other) noexcept
    : path_(std::move(other.path_)),
      digest_(std::move(other.digest_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      leading_(std::move(other.leading_)),
      failure_(std::exchange(other.failure_, std::nullopt)),
      finished_(std::exchange(other.finished_, std::nullopt)) {}

StagedStreamWriter& StagedStreamWriter::operator=(StagedStreamWriter&& other) noexcept {
    if (this != &other) {
        closeQuietly();
        path_ = std::move(other.path_);
        digest_ = std::move(other.digest_);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        fd_ = std::move(other.fd_);
        size_ = other.size_;
        leading_ = std::move(other.leading_);
        failure_ = std::exchange(other.failure_, std::nullopt);
        finished_ = std::exchange(other.finished_, std::nullopt);
    }
    return *this;
}

void StagedStreamWriter::closeQuietly() noexcept {
    fd_.reset();
}

void StagedStreamWriter::write(const std::uint8_t* data, std::size_t length) {
    if (failure_) throw FileSystemError(*failure_);
    if (length == 0) return;
    // Bytes only count once they are in the file: after a closed writer or a
    // failed write, nothing more is taken into the digest.
    if (!fd_.isOpen()) throw FileSystemError(ErrnoName::name(EBADF));
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd_.get(), data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure_ = ErrnoName::name(errno);
            throw FileSystemError(*failure_);
        }
        if (n == 0) {
            failure_ = ErrnoName::name(EIO);
            throw FileSystemError(*failure_);
        }
        done += static_cast<std::size_t>(n);
    }
    EVP_DigestUpdate(digest_->ctx, data, length);
    if (leading_.size() < leadingCapacity) {
        const std::size_t take = std::min(leadingCapacity - leading_.size(), length);
        leading_.insert(leading_.end(), data, data + take);
    }
    size_ += static_cast<std::int64_t>(length);
}

std::string StagedStreamWriter::finish() {
    if (failure_) throw FileSystemError(*failure_);
    if (finished_) return *finished_;
    if (!fd_.isOpen()) throw FileSystemError(ErrnoName::name(EBADF));  // discarded
    const int fd = fd_.release();
    // The descriptor is gone whatever close answers; a failed close may have lost
    // written bytes, so the copy cannot be vouched for.
    if (::close(fd) != 0) {
        failure_ = ErrnoName::name(errno);
        throw FileSystemError(*failure_);
    }
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, digest_->ctx) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        failure_ = ErrnoName::name(ENOMEM);
        throw FileSystemError(*failure_);
    }
    finished_ = CollectorDigest::hex(std::span<const std::uint8_t>(digest, length));
    return *finished_;
}

void StagedStreamWriter::discard() noexcept {
    closeQuietly();
    // By name in the folder the copy was made in, never by a path a link could redirect.
    if (folder_.isOpen() && !name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
    // A discarded copy is gone: no later finish may vouch for it.
    finished_.reset();
}

}  // namespace orvo
