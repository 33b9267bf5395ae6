#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace orvo {

// The contents (by SHA-256) whose upload is under way in this process, so
// that an entry with the same content as one being sent waits for that upload
// to end instead of sending the same bytes alongside it; once it ends, the
// waiting entry asks the server, which then holds the content. Thread-safe:
// shared by the upload threads of every drain and pass of one scope.
class ContentUploads {
public:
    // The right to upload one content; released when destroyed.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept : owner_(other.owner_), sha256_(std::move(other.sha256_)), waited_(other.waited_) {
            other.owner_ = nullptr;
        }
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();
        // Whether another entry's upload of the content had to end first.
        bool waited() const noexcept { return waited_; }

    private:
        friend class ContentUploads;
        Claim(ContentUploads* owner, std::string sha256, bool waited)
            : owner_(owner), sha256_(std::move(sha256)), waited_(waited) {}
        ContentUploads* owner_ = nullptr;
        std::string sha256_;
        bool waited_ = false;
    };

    // Returns once no other claim holds the content. While it waits,
    // `keepWaiting` (none: always) is asked every sliceMilliseconds; a false
    // answer ends the wait with CancelledError.
    Claim claim(const std::string& sha256, const std::function<bool()>& keepWaiting);

    // Contents with an upload under way now.
    std::size_t busyCount() const;

    static constexpr std::int64_t sliceMilliseconds = 250;

private:
    void release(const std::string& sha256) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> busy_;  // guarded by mutex_
};

}  // namespace orvo
