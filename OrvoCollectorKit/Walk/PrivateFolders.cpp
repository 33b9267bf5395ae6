/*
 * Creates a folder and any missing ancestors, parents first, each with mode 0700, and accepts a
 * folder that already exists or appears meanwhile.
 */
#include "OrvoCollectorKit/Walk/PrivateFolders.h"

#include <sys/stat.h>

#include <cerrno>

#include "OrvoCollectorKit/Walk/ErrnoName.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo::PrivateFolders {

void make(const std::string& folder) {
    if (folder.empty()) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw FileSystemError(ErrnoName::name(ENOTDIR));
        return;
    }
    if (errno != ENOENT) throw FileSystemError::fromErrno(errno);
    auto slash = folder.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && folder[slash - 1] == '/') --slash;
    if (slash != std::string::npos && slash > 0) make(folder.substr(0, slash));
    // EEXIST is tolerated, then the stat below checks it is a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileSystemError::fromErrno(errno);
    if (::stat(folder.c_str(), &st) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISDIR(st.st_mode)) throw FileSystemError(ErrnoName::name(ENOTDIR));
}

}  // namespace orvo::PrivateFolders
