#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/FileCloner.h"

namespace orvo {

// A snapshot of another application's live SQLite database (with its "-wal"
// and "-shm" side files) in the staging area, for the source to query.
struct StagedSQLiteStore {
    struct File {
        std::string original;  // the live file: database path + suffix
        std::string staged;    // its copy
        std::string suffix;    // "", "-wal" or "-shm"

        bool operator==(const File&) const = default;
    };

    // The main database first, then the side files that existed and were
    // copied, "-wal" before "-shm".
    std::vector<File> files;

    static constexpr std::array<std::string_view, 3> suffixes{"", "-wal", "-shm"};

    // The copy of the main database.
    const std::string& database() const { return files.front().staged; }

    // Copies the database and its side files into `folder` (made 0700), each
    // under its own name. Earlier copies of all three are removed first, so
    // that no stale side file sits beside a new database; a file that changed
    // while it was copied is copied once more. Nothing locks or checkpoints
    // the live database. Throws StagingError when the folder cannot be made,
    // FileSystemError when the main database cannot be copied; a side file
    // that is missing or cannot be copied is left out.
    static StagedSQLiteStore stage(const std::string& databasePath, const std::string& folder,
                                   const FileCloner& cloner);

    bool operator==(const StagedSQLiteStore&) const = default;
};

}  // namespace orvo
