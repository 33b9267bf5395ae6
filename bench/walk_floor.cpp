// The floor for walk-and-hash: the least a one-thread program must do to list
// a tree and hash every regular file in it. Folders are read with
// openat/getdents (readdir), every entry is examined with fstatat (links not
// followed), every regular file is opened once and read to its end into one
// 1 MiB buffer that is fed to OpenSSL's SHA-256. No order, no records, no
// checks beyond that.
//   bench_walk_floor DIR    prints the number of files, bytes and a digest of the digests
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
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

void hashFile(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
        bytes += n;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_DigestUpdate(all, digest, length);
    ++files;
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
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub);
        } else if (S_ISREG(st.st_mode)) {
            hashFile(::dirfd(d), e->d_name);
        }
    }
    ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_walk_floor DIR\n");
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
