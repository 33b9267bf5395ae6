#pragma once
#include <string>

namespace orvo::PrivateFiles {

// Creates the folder and any missing parents, each new folder with mode 0700;
// existing folders keep their mode. Throws std::filesystem::filesystem_error.
void makeFolders(const std::string& folder);

// Makes sure a database file that SQLite is about to open is private from its
// first byte: a missing file is created empty with mode 0600 (O_CREAT|O_EXCL|
// O_NOFOLLOW), so that SQLite, which gives its -wal, -shm and -journal files
// the mode of the database file, creates those 0600 as well. Call it before
// the file is opened by any connection of this process. Never throws; SQLite
// reports what fails.
void prepareDatabaseFile(const std::string& path) noexcept;

// chmod 0600 of the database file and of its -wal, -shm and -journal files
// where they exist; results are ignored. Works by path and never opens the
// files, since closing a descriptor of a database file would release the
// POSIX locks that SQLite holds on it in this process.
void restrictDatabaseFiles(const std::string& path) noexcept;

}  // namespace orvo::PrivateFiles
