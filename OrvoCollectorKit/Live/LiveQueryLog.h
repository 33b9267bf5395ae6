#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "OrvoCollectorKit/Live/LiveRecords.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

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

    // Whether a "received" entry exists for the query id; throws when the log
    // cannot be read (a replay check then counts the query as seen).
    virtual bool received(const std::string& queryID) const;
    // The hits of the latest "answered" entry of the query id, if any; throws
    // when the log cannot be read.
    virtual std::optional<std::vector<LiveIndexHit>> answeredHits(const std::string& queryID) const;

    // Whether a "received" entry exists for the query id; false when the log
    // cannot be read, which is told to `log`.
    bool hasReceived(const std::string& queryID, const CollectorLog& log = {}) const noexcept;
    // The hits of the latest "answered" entry of the query id; none when there
    // is no such entry or the log cannot be read, which is told to `log`.
    std::optional<std::vector<LiveIndexHit>> hits(const std::string& queryID,
                                                  const CollectorLog& log = {}) const noexcept;
};

// The log as an append-only file "query-log.jsonl": one canonical JSON entry
// per line, the file 0600 and its folder 0700. Lines are only ever appended.
// Past `maxBytes` the file is renamed to the next free "query-log.<n>.jsonl"
// (1 is the oldest) and a new one begun; parts are never deleted, and every
// reader reads them all, oldest first. Replay checks and hit look-ups use an
// index of the ids (and where each latest answer lies), read from the parts
// once and extended as lines are appended, never a re-read of the log.
class FileLiveQueryLog final : public LiveQueryLog {
public:
    static constexpr const char* fileName = "query-log.jsonl";
    static constexpr std::uint64_t defaultMaxBytes = std::uint64_t(64) << 20;

    // Makes the missing folders and, when no file is there, an empty 0600
    // file. Throws FileSystemError when the folder cannot be made.
    explicit FileLiveQueryLog(std::string path, std::uint64_t maxBytes = defaultMaxBytes);

    const std::string& url() const noexcept { return path_; }

    // Throws JCSError when the entry cannot be encoded, FileSystemError when the
    // file cannot be opened (a deleted file is not made again) or written.
    void append(const LiveQueryLogEntry& entry) override;
    // Throws FileSystemError when the file cannot be read; lines that do not
    // decode are skipped.
    std::vector<LiveQueryLogEntry> entries() const override;
    // From the index; the first call reads every part once. Throws
    // FileSystemError while the log cannot be read.
    bool received(const std::string& queryID) const override;
    std::optional<std::vector<LiveIndexHit>> answeredHits(const std::string& queryID) const override;

private:
    // Where a line lies: part 0 is the current file.
    struct LineAt {
        std::uint64_t part = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    void loadIndex() const;  // lock_ held
    void indexLine(const LiveQueryLogEntry& entry, LineAt at) const;
    std::uint64_t partCount() const;

    std::string path_;
    std::uint64_t maxBytes_;
    mutable std::mutex lock_;
    mutable bool loaded_ = false;
    mutable std::unordered_set<std::string> received_;
    mutable std::unordered_map<std::string, LineAt> answered_;
};

// The path of rotated part `n` (1 the oldest) of the log at `path`.
std::string liveQueryLogPart(const std::string& path, std::uint64_t n);

// The entries of a log file and its rotated parts, oldest first, without
// making or locking it (a reader beside the writer). Lines that do not decode
// are skipped; throws FileSystemError when the file cannot be read.
std::vector<LiveQueryLogEntry> readLiveQueryLog(const std::string& path);

}  // namespace orvo
