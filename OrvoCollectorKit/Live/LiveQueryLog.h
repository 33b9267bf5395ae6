#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Live/LiveRecords.h"

namespace orvo {

// Where every live search and prioritise request is recorded before any reply
// leaves the device.
class LiveQueryLog {
public:
    virtual ~LiveQueryLog() = default;

    // Adds one entry; throws when it cannot be recorded.
    virtual void append(const LiveQueryLogEntry& entry) = 0;
    // Every entry, oldest first; throws when the log cannot be read.
    virtual std::vector<LiveQueryLogEntry> entries() const = 0;

    // Whether a "received" entry exists for the query id; false when the log cannot be read.
    bool hasReceived(const std::string& queryID) const noexcept;
    // The hits of the latest "answered" entry of the query id; none when there
    // is no such entry or the log cannot be read.
    std::optional<std::vector<LiveIndexHit>> hits(const std::string& queryID) const noexcept;
};

// The log as an append-only file "query-log.jsonl": one canonical JSON entry
// per line, the file 0600 and its folder 0700. Lines are only ever appended.
class FileLiveQueryLog final : public LiveQueryLog {
public:
    static constexpr const char* fileName = "query-log.jsonl";

    // Makes the missing folders and, when no file is there, an empty 0600
    // file. Throws FileSystemError when the folder cannot be made.
    explicit FileLiveQueryLog(std::string path);

    const std::string& url() const noexcept { return path_; }

    // Throws JCSError when the entry cannot be encoded, FileSystemError when the
    // file cannot be opened (a deleted file is not made again) or written.
    void append(const LiveQueryLogEntry& entry) override;
    // Throws FileSystemError when the file cannot be read; lines that do not
    // decode are skipped.
    std::vector<LiveQueryLogEntry> entries() const override;

private:
    std::string path_;
    mutable std::mutex lock_;
};

// The entries of a log file, oldest first, without making or locking it (a
// reader beside the writer). Lines that do not decode are skipped; throws
// FileSystemError when the file cannot be read.
std::vector<LiveQueryLogEntry> readLiveQueryLog(const std::string& path);

}  // namespace orvo
