#include "OrvoCollectorAgent/Index/IndexQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Formats/HandedFile.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"

namespace orvo {

IndexQueue::IndexQueue(std::shared_ptr<OnDeviceIndex> index, std::shared_ptr<const IndexFeeder> feeder,
                       std::string holdFolder, Changed changed)
    : index_(std::move(index)),
      feeder_(std::move(feeder)),
      holdFolder_(std::move(holdFolder)),
      changed_(std::move(changed)) {
    PrivateFolders::make(holdFolder_);
    std::error_code ignored;
    for (const auto& left : std::filesystem::directory_iterator(holdFolder_, ignored))
        std::filesystem::remove(left.path(), ignored);
}

IndexQueue::~IndexQueue() {
    std::lock_guard held(lock_);
    for (const Work& work : queue_)
        if (work.heldPath) ::unlink(work.heldPath->c_str());
}

std::optional<FileStamp> IndexQueue::identityOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp::fromStat(st);
}

std::shared_ptr<FileDescriptor> IndexQueue::reopen(const Work& work) {
    auto open = std::make_shared<FileDescriptor>(HandedFile::openForReading(*work.path, O_NONBLOCK));
    if (!open->isOpen()) return nullptr;
    const auto now = identityOf(open->get());
    if (!now || !now->sameContentAs(work.identity)) return nullptr;
    return open;
}

std::size_t IndexQueue::pending() const {
    std::lock_guard held(lock_);
    return queue_.size();
}

void IndexQueue::add(const std::vector<ManifestEntry>& entries,
                     const std::map<std::string, std::string>& contentRefs) noexcept {
    std::vector<std::string> gone;
    {
        std::lock_guard held(lock_);
        for (const ManifestEntry& entry : entries) {
            try {
                Work work{entry, std::nullopt, std::nullopt, nullptr, {}};
                const auto ref = contentRefs.find(entry.entryId);
                if (ref != contentRefs.end()) {
                    const std::string hold = holdFolder_ + "/" + std::to_string(nextHold_++);
                    if (::link(ref->second.c_str(), hold.c_str()) == 0) {
                        work.heldPath = hold;
                    } else if (heldOpen_ < maxHeldOpen) {
                        auto open = std::make_shared<FileDescriptor>(HandedFile::openForReading(ref->second, O_NONBLOCK));
                        if (open->isOpen()) {
                            work.open = std::move(open);
                            ++heldOpen_;
                        }
                    } else {
                        // No descriptor to spare: remembered by path and
                        // identity, and reopened after the pass.
                        const FileDescriptor open(HandedFile::openForReading(ref->second, O_NONBLOCK));
                        const auto identity = identityOf(open.get());
                        if (!identity) {
                            gone.push_back(entry.entryId);
                            continue;
                        }
                        work.path = ref->second;
                        work.identity = *identity;
                    }
                }
                queue_.push_back(std::move(work));
            } catch (...) {
                // one entry's failure is dropped
            }
        }
    }
    if (changed_)
        for (const std::string& id : gone) changed_(id);
}

std::int64_t IndexQueue::drain(const std::function<bool()>& stopped) noexcept {
    std::int64_t written = 0;
    for (;;) {
        if (stopped && stopped()) return written;
        std::vector<Work> batch;
        {
            std::lock_guard held(lock_);
            while (!queue_.empty() && batch.size() < batchSize) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (batch.empty()) return written;
        try {
            std::vector<ManifestEntry> entries;
            std::map<std::string, std::string> refs;
            std::vector<std::shared_ptr<FileDescriptor>> reopened;  // open until the batch is written
            for (const Work& work : batch) {
                if (work.path) {
                    auto open = reopen(work);
                    if (!open) {
                        if (changed_) changed_(work.entry.entryId);
                        continue;
                    }
                    refs[work.entry.entryId] = HandedFile::path(open->get());
                    reopened.push_back(std::move(open));
                } else if (work.heldPath) {
                    refs[work.entry.entryId] = *work.heldPath;
                } else if (work.open) {
                    refs[work.entry.entryId] = HandedFile::path(work.open->get());
                }
                entries.push_back(work.entry);
            }
            if (index_ && feeder_ && !entries.empty()) written += index_->ingest(entries, refs, *feeder_);
        } catch (...) {
        }
        std::lock_guard held(lock_);
        for (const Work& work : batch) {
            if (work.heldPath) ::unlink(work.heldPath->c_str());
            if (work.open) --heldOpen_;
        }
    }
}

}  // namespace orvo
