#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"

namespace orvo {

namespace {

using sourcepaths::lastComponent;

// Removes an earlier copy; a folder or anything that will not go is the
// staging area's problem, not the database's.
void removeStale(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw StagingError(FileSystemError::fromErrno(errno).code());
}

// One copy, made again once when the live file moved underneath it.
void copyOnce(const FileCloner& cloner, const std::string& from, const std::string& to) {
    if (cloner.copy(from, to)) return;
    removeStale(to);
    cloner.copy(from, to);
}

}  // namespace

StagedSQLiteStore StagedSQLiteStore::stage(const std::string& databasePath, const std::string& folder,
                                           const FileCloner& cloner) {
    try {
        PrivateFolders::make(folder);
    } catch (const FileSystemError& e) {
        throw StagingError(e.code());
    }
    const std::string name = lastComponent(databasePath);
    for (const std::string_view suffix : suffixes) removeStale(folder + "/" + name + std::string(suffix));

    StagedSQLiteStore store;
    for (const std::string_view suffix : suffixes) {
        File file{databasePath + std::string(suffix), folder + "/" + name + std::string(suffix), std::string(suffix)};
        if (!suffix.empty()) {
            struct stat st {};
            if (::lstat(file.original.c_str(), &st) != 0) continue;
            try {
                copyOnce(cloner, file.original, file.staged);
            } catch (const FileSystemError&) {
                continue;
            }
        } else {
            copyOnce(cloner, file.original, file.staged);
        }
        store.files.push_back(std::move(file));
    }
    return store;
}

}  // namespace orvo
