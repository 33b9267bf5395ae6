#include "OrvoCollectorAgent/Store/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orvo::PrivateFiles {

void makeFolders(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) return;
    // Walk up to the first folder that exists, then create downwards, so that
    // only the folders made here get their mode set.
    std::vector<fs::path> missing;
    fs::path p(folder);
    while (!p.empty()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw fs::filesystem_error("cannot create folder", p, std::make_error_code(std::errc::not_a_directory));
            break;
        }
        if (errno != ENOENT)
            throw fs::filesystem_error("cannot create folder", p, std::error_code(errno, std::generic_category()));
        missing.push_back(p);
        const fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
            throw fs::filesystem_error("cannot create folder", *it, std::error_code(errno, std::generic_category()));
        }
        // mkdir honours the umask; the folder is ours, so give it exactly 0700.
        ::chmod(it->c_str(), 0700);
    }
}

void prepareDatabaseFile(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);  // against a umask that would take bits away
        ::close(fd);
    }
}

void restrictDatabaseFiles(const std::string& path) noexcept {
    // By path only: opening and closing a descriptor of a database file would
    // drop every POSIX lock that SQLite holds on it in this process.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string p = path + suffix;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
            ::chmod(p.c_str(), 0600);
    }
}

}  // namespace orvo::PrivateFiles
