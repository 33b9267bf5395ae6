// The floor for walk-and-hash: the least a one-thread program must do to list
// a tree and hash every regular file in it. Folders are read with
// openat/getdents (readdir), every entry is examined with fstatat (links not
// followed), every regular file is opened once and read to its end into one
// 1 MiB buffer that is fed to OpenSSL's SHA-256. No order, no records, no
// checks beyond that.
//   bench_walk_floor DIR            prints the number of files, bytes and a digest of the digests
//   bench_walk_floor --checked DIR  the same with the system calls the collector's
//                                   walk makes per file to stay safe against items
//                                   swapped under it: statx by name, openat, fstat of
//                                   the open file, reads up to the size it reported,
//                                   fstatat by name after the hash, one attribute
//                                   listing, close (7 against 5)
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

unsigned char buffer[1 << 20];
EVP_MD_CTX* ctx;
EVP_MD_CTX* all;
const EVP_MD* md;
long long files = 0, bytes = 0;
bool checked = false;

// The file's digest goes into the digest of digests.
void finishFile() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_DigestUpdate(all, digest, length);
    ++files;
}

void hashFileChecked(int dir, const char* name, const struct statx& sx) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_ino != sx.stx_ino) {
        ::close(fd);
        return;
    }
    EVP_DigestInit_ex(ctx, md, nullptr);
    long long left = opened.st_size;
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
        bytes += n;
        left -= n;
    }
    struct stat last {};
    (void)::fstatat(dir, name, &last, AT_SYMLINK_NOFOLLOW);
    char names[4096];
    (void)::flistxattr(fd, names, sizeof names);
    ::close(fd);
    finishFile();
}

void hashFile(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
        bytes += n;
    }
    ::close(fd);
    finishFile();
}

void walk(int dir) {
    DIR* d = ::fdopendir(dir);
    if (d == nullptr) {
        ::close(dir);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        struct statx sx {};
        if (checked) {
            if (::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
                continue;
            st.st_mode = sx.stx_mode;
        } else if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub);
        } else if (S_ISREG(st.st_mode)) {
            if (checked)
                hashFileChecked(::dirfd(d), e->d_name, sx);
            else
                hashFile(::dirfd(d), e->d_name);
        }
    }
    ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--checked") == 0) {
        checked = true;
        argv[1] = argv[2];
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: bench_walk_floor [--checked] DIR\n");
        return 2;
    }
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ctx = EVP_MD_CTX_new();
    all = EVP_MD_CTX_new();
    EVP_DigestInit_ex(all, md, nullptr);
    const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return 1;
    walk(root);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(all, digest, &length);
    std::printf("files %lld bytes %lld digest-of-digests ", files, bytes);
    for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
    std::printf("\n");
    return files > 0 ? 0 : 1;
}
