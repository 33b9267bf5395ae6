#include "OrvoCollectorAgent/Sources/SQLiteQueryCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"

namespace orvo {

SQLiteQueryCopy::SQLiteQueryCopy(const StagedSQLiteStore& store, const std::string& folder, const FileCloner* cloner)
    : folder_(folder) {
    remove();
    try {
        PrivateFolders::make(folder_);
    } catch (const FileSystemError& e) {
        throw StagingError(e.code());
    }
    for (const StagedSQLiteStore::File& file : store.files) {
        if (file.suffix == "-shm") continue;
        const std::string link = folder_ + "/" + sourcepaths::lastComponent(file.staged);
        if (::link(file.staged.c_str(), link.c_str()) == 0) continue;
        if (!cloner) throw StagingError(FileSystemError::fromErrno(errno).code());
        cloner->copy(file.staged, link);
    }
    database_ = folder_ + "/" + sourcepaths::lastComponent(store.database());
}

SQLiteQueryCopy::~SQLiteQueryCopy() { remove(); }

void SQLiteQueryCopy::remove() noexcept {
    const auto slash = folder_.find_last_of('/');
    if (slash == std::string::npos) return;
    const FileDescriptor parent(::open(folder_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.isOpen()) ConfinedFolder::removeTree(parent.get(), folder_.substr(slash + 1));
}

}  // namespace orvo
