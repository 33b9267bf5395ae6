#pragma once
#include <string>

#include "OrvoCollectorAgent/Sources/FileCloner.h"
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"

namespace orvo {

// Where a snapshot is queried: links to the snapshot's database and log in a
// folder of their own, so that the index SQLite keeps beside an open database
// is made there and the staged "-shm" copy keeps the bytes that were hashed.
// The folder goes with the object. Throws StagingError when it cannot be made.
class SQLiteQueryCopy {
public:
    SQLiteQueryCopy(const StagedSQLiteStore& store, const std::string& folder, const FileCloner* cloner);
    ~SQLiteQueryCopy();
    SQLiteQueryCopy(const SQLiteQueryCopy&) = delete;
    SQLiteQueryCopy& operator=(const SQLiteQueryCopy&) = delete;

    const std::string& database() const { return database_; }

private:
    void remove() noexcept;

    std::string folder_;
    std::string database_;
};

}  // namespace orvo
