#include "OrvoCollectorAgent/Index/IndexQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorAgent/Store/ConfinedFolder.h"
#include "OrvoCollectorAgent/Store/StateFolderEntries.h"
#include "OrvoCollectorKit/Formats/HandedFile.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

// How a spilled item's file is held.
enum class SpilledHold : unsigned char { none = 0, link = 1, path = 2, open = 3 };

constexpr std::size_t spillChunk = 64 * 1024;

void spillNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void spillText(std::string& out, const std::string& text) {
    spillNumber(out, text.size(), 4);
    out += text;
}

// Reads the fields of one spilled record back; throws std::out_of_range past its end.
class SpillFields {
public:
    explicit SpillFields(std::string_view record) : record_(record) {}

    std::uint64_t number(int bytes) {
        if (record_.size() < static_cast<std::size_t>(bytes)) throw std::out_of_range("short spilled record");
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(record_[i])) << (8 * i);
        record_.remove_prefix(static_cast<std::size_t>(bytes));
        return value;
    }
    std::int64_t signedNumber() { return static_cast<std::int64_t>(number(8)); }
    std::string text() {
        const auto size = static_cast<std::size_t>(number(4));
        if (record_.size() < size) throw std::out_of_range("short spilled record");
        std::string value(record_.substr(0, size));
        record_.remove_prefix(size);
        return value;
    }

private:
    std::string_view record_;
};

// An unnamed file in the open folder `folder`: it goes with the process, however that ends.
FileDescriptor unnamedFile(int folder) {
    FileDescriptor fd(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.isOpen()) return fd;
    for (int attempt = 0; attempt < 8 && !fd.isOpen(); ++attempt) {
        const std::string name = "spill-" + PrivateFile::randomHex(8);
        fd.reset(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.isOpen()) ::unlinkat(folder, name.c_str(), 0);
    }
    return fd;
}

// The last name of a held link's path.
std::string heldName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empties the open folder, removing only what is in it (a link as a link).
void emptyHeld(int folder) {
    if (const auto names = ConfinedFolder::names(folder))
        for (const std::string& name : *names) ConfinedFolder::removeTree(folder, name);
}

}  // namespace

IndexQueue::IndexQueue(std::shared_ptr<OnDeviceIndex> index, std::shared_ptr<const IndexFeeder> feeder,
                       std::string holdFolder, Changed changed, std::size_t keptInMemory)
    : index_(std::move(index)),
      feeder_(std::move(feeder)),
      log_(index_ ? index_->log() : CollectorLog()),
      holdFolder_(std::move(holdFolder)),
      changed_(std::move(changed)),
      keptInMemory_(keptInMemory) {
    // The folder is held open, never reached through a link, and must be this
    // user's: everything removed from it is removed through that descriptor.
    const std::string parent = std::filesystem::path(holdFolder_).parent_path().string();
    if (!parent.empty()) PrivateFolders::make(parent);
    hold_ = StateFolderEntries::openPrivateFolder(holdFolder_, true);
    if (!hold_.isOpen()) throw FileSystemError::fromErrno(errno);
    emptyHeld(hold_.get());
}

IndexQueue::~IndexQueue() {
    std::lock_guard held(lock_);
    for (const Work& work : queue_)
        if (work.heldPath) unhold(*work.heldPath);
    // The links of spilled items: nothing but this queue's links is in the folder.
    if (spilled_ > 0) emptyHeld(hold_.get());
}

bool IndexQueue::spill(const Work& work) {
    std::string record;
    try {
        const std::string json = JCS::encodeCanonical(work.entry);
        if (!spill_.isOpen()) {
            spill_ = unnamedFile(hold_.get());
            if (!spill_.isOpen()) return false;
        }
        if (work.heldPath) {
            record.push_back(static_cast<char>(SpilledHold::link));
            spillText(record, *work.heldPath);
        } else if (work.path) {
            record.push_back(static_cast<char>(SpilledHold::path));
            spillText(record, *work.path);
            for (const std::int64_t field : {work.identity.device, static_cast<std::int64_t>(work.identity.inode),
                                             work.identity.size, work.identity.mtimeSeconds, work.identity.mtimeNanos,
                                             work.identity.ctimeSeconds, work.identity.ctimeNanos})
                spillNumber(record, static_cast<std::uint64_t>(field), 8);
        } else if (work.open) {
            record.push_back(static_cast<char>(SpilledHold::open));
            spillNumber(record, nextSpilledOpen_, 8);
        } else {
            record.push_back(static_cast<char>(SpilledHold::none));
        }
        spillText(record, json);
        if (work.open) spilledOpen_.emplace(nextSpilledOpen_++, work.open);
        spillNumber(spillOut_, record.size(), 4);
        spillOut_ += record;
    } catch (...) {
        // Kept in memory instead.
        logCaught(log_, "index.spill_failed");
        return false;
    }
    ++spilled_;
    if (spillOut_.size() >= spillChunk) flushSpill();
    return true;
}

// A failed write keeps the records in memory, where they are read back from.
bool IndexQueue::flushSpill() {
    std::size_t written = 0;
    while (written < spillOut_.size()) {
        const ssize_t n = ::pwrite(spill_.get(), spillOut_.data() + written, spillOut_.size() - written,
                                   static_cast<off_t>(spillEnd_ + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Only whole writes move on: a part-written tail is written again from its start.
    if (written < spillOut_.size()) return false;
    spillEnd_ += written;
    spillOut_.clear();
    return true;
}

// Makes `bytes` unread bytes ready in `spillIn_`: from the file, then from
// what is not yet written. False when there are not that many.
bool IndexQueue::fill(std::size_t bytes) {
    if (spillInAt_ > spillChunk && spillInAt_ * 2 > spillIn_.size()) {
        spillIn_.erase(0, spillInAt_);
        spillInAt_ = 0;
    }
    while (spillIn_.size() - spillInAt_ < bytes) {
        if (spillRead_ < spillEnd_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(spillChunk, spillEnd_ - spillRead_));
            const std::size_t had = spillIn_.size();
            spillIn_.resize(had + want);
            const ssize_t n = ::pread(spill_.get(), spillIn_.data() + had, want, static_cast<off_t>(spillRead_));
            if (n < 0 && errno == EINTR) {
                spillIn_.resize(had);
                continue;
            }
            spillIn_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
            if (n <= 0) return false;
            spillRead_ += static_cast<std::uint64_t>(n);
        } else if (!spillOut_.empty()) {
            spillIn_ += spillOut_;
            spillEnd_ += spillOut_.size();
            spillRead_ = spillEnd_;
            spillOut_.clear();
        } else {
            return false;
        }
    }
    return true;
}

void IndexQueue::readSpilled(std::size_t most, std::vector<Work>& into) {
    while (spilled_ > 0 && most > 0) {
        --spilled_;
        if (!fill(4)) {
            spilled_ = 0;  // the rest cannot be read back
            break;
        }
        const auto size = static_cast<std::size_t>(SpillFields({spillIn_.data() + spillInAt_, 4}).number(4));
        if (!fill(4 + size)) {
            spilled_ = 0;
            break;
        }
        SpillFields fields({spillIn_.data() + spillInAt_ + 4, size});
        spillInAt_ += 4 + size;
        std::optional<std::string> heldPath, path;
        std::shared_ptr<FileDescriptor> open;
        FileStamp identity;
        try {
            switch (static_cast<SpilledHold>(fields.number(1))) {
                case SpilledHold::link: heldPath = fields.text(); break;
                case SpilledHold::path:
                    path = fields.text();
                    identity.device = fields.signedNumber();
                    identity.inode = fields.number(8);
                    identity.size = fields.signedNumber();
                    identity.mtimeSeconds = fields.signedNumber();
                    identity.mtimeNanos = fields.signedNumber();
                    identity.ctimeSeconds = fields.signedNumber();
                    identity.ctimeNanos = fields.signedNumber();
                    break;
                case SpilledHold::open: {
                    const auto held = spilledOpen_.find(fields.number(8));
                    if (held != spilledOpen_.end()) {
                        open = std::move(held->second);
                        spilledOpen_.erase(held);
                    }
                    break;
                }
                case SpilledHold::none: break;
            }
            into.push_back(Work{ManifestEntry::fromJSON(readResponseJSON(fields.text())), std::move(heldPath),
                                std::move(path), std::move(open), identity});
        } catch (...) {
            // dropped like any one entry that fails; what it held is let go
            logCaught(log_, "index.spill_unreadable");
            if (heldPath) unhold(*heldPath);
            if (open) --heldOpen_;
            continue;
        }
        --most;
    }
    if (spilled_ == 0) {
        // All read back: the file starts again empty.
        for (const auto& [key, open] : spilledOpen_)
            if (open) --heldOpen_;
        spilledOpen_.clear();
        spillOut_.clear();
        spillIn_.clear();
        spillInAt_ = 0;
        spillEnd_ = spillRead_ = 0;
        if (spill_.isOpen() && ::ftruncate(spill_.get(), 0) != 0) spill_.reset();
    }
}

void IndexQueue::unhold(const std::string& heldPath) const noexcept {
    ::unlinkat(hold_.get(), heldName(heldPath).c_str(), 0);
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
    return queue_.size() + spilled_ + inHand_;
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
                    const std::string name = std::to_string(nextHold_++);
                    const std::string hold = holdFolder_ + "/" + name;
                    // An item of the file walk (read by its raw path, its name
                    // not being UTF-8) is the custodian's own file: a link would
                    // change its change time and link count, so the upload
                    // would find it changed since the walk. It is held open.
                    const bool custodians = entry.source.provider == "fs" && entry.source.kind == "file";
                    if (!custodians && ::linkat(AT_FDCWD, ref->second.c_str(), hold_.get(), name.c_str(), 0) == 0) {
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
                // Behind spilled work is spilled too, so the queue keeps its order.
                if ((spilled_ > 0 || queue_.size() >= keptInMemory_) && spill(work)) continue;
                queue_.push_back(std::move(work));
            } catch (...) {
                // one entry's failure is dropped
                logCaught(log_, "index.queue_failed", {{"entry", CollectorLogValue::id(entry.entryId)}});
            }
        }
    }
    if (changed_)
        for (const std::string& id : gone) changed_(id);
}

std::int64_t IndexQueue::drain(const std::function<bool()>& stopped) noexcept {
    // One write batch for the whole drain: the small batches of files share
    // its transactions (each commit costs FTS5 a new segment and its merges),
    // and it is flushed before the drain returns. The items it holds are built
    // already, so the files of each small batch are let go as before.
    std::optional<OnDeviceIndex::Batch> writes;
    if (index_) writes.emplace(*index_);
    const auto written = [&]() -> std::int64_t {
        if (!writes) return 0;
        writes->flush();
        return writes->written();
    };
    for (;;) {
        if (stopped && stopped()) return written();
        std::vector<Work> batch;
        {
            std::lock_guard held(lock_);
            while (!queue_.empty() && batch.size() < batchSize) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (batch.size() < batchSize) readSpilled(batchSize - batch.size(), batch);
            inHand_ = batch.size();
        }
        if (batch.empty()) return written();
        // Each item's file is opened first, and the documents of the batch go
        // to the extraction worker together (it works through them without
        // waiting for this side); the items are then built and written in
        // order. A stop (or a spent budget) between two items leaves the rest
        // queued in its order for the next drain.
        struct Prepared {
            std::map<std::string, std::string> refs;
            std::shared_ptr<FileDescriptor> reopened;  // open until the item is built
            bool gone = false;
            std::optional<std::string> contentPath;
            std::optional<std::size_t> request;  // its place in `requests`
        };
        std::vector<Prepared> prepared(batch.size());
        std::vector<ExtractionWorker::Request> requests;
        std::vector<FileDescriptor> requestFiles;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Work& work = batch[i];
            Prepared& p = prepared[i];
            try {
                if (work.path) {
                    p.reopened = reopen(work);
                    if (p.reopened) p.refs[work.entry.entryId] = HandedFile::path(p.reopened->get());
                    else p.gone = true;
                } else if (work.heldPath) {
                    // Read through the held folder, never by a path looked up again.
                    p.reopened = std::make_shared<FileDescriptor>(::openat(
                        hold_.get(), heldName(*work.heldPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    if (p.reopened->isOpen() && identityOf(p.reopened->get()))
                        p.refs[work.entry.entryId] = HandedFile::path(p.reopened->get());
                    else p.gone = true;
                } else if (work.open) {
                    p.refs[work.entry.entryId] = HandedFile::path(work.open->get());
                }
                if (!p.gone && writes && feeder_ && work.entry.observation != "removed") {
                    if (const auto ref = p.refs.find(work.entry.entryId); ref != p.refs.end()) p.contentPath = ref->second;
                    if (auto asked = feeder_->workerRequest(work.entry, p.contentPath)) {
                        p.request = requests.size();
                        requests.push_back(std::move(asked->request));
                        requestFiles.push_back(std::move(asked->file));
                    }
                }
            } catch (...) {
                // Built alone when its turn comes.
                logCaught(log_, "index.feed_failed", {{"entry", CollectorLogValue::id(work.entry.entryId)}});
                p.request.reset();
            }
        }
        // `stopped` is asked once before each item after the first, in order,
        // whether the worker's turn or the item's own comes first.
        std::size_t asked = 0;  // items 1 to `asked` were asked about
        std::optional<std::size_t> stopAt;
        const auto stopBefore = [&](std::size_t item) {
            while (!stopAt && asked < item) {
                ++asked;
                if (stopped && stopped()) stopAt = asked;
            }
            return stopAt && *stopAt <= item;
        };
        std::vector<ExtractionWorker::Outcome> outcomes;
        if (!requests.empty() && feeder_->worker()) {
            std::vector<std::size_t> itemOf;
            for (std::size_t i = 0; i < prepared.size(); ++i)
                if (prepared[i].request) itemOf.push_back(i);
            std::size_t next = 0;
            outcomes = feeder_->worker()->extractMany(
                requests, [&] { return next < itemOf.size() && stopBefore(itemOf[next++]); });
        }

        std::size_t done = 0;
        for (; done < batch.size(); ++done) {
            const Work& work = batch[done];
            const Prepared& p = prepared[done];
            if (done > 0 && stopBefore(done)) break;
            // An item whose document the worker did not get to waits for the next drain.
            if (p.request && *p.request >= outcomes.size()) break;
            try {
                if (p.gone) {
                    if (changed_) changed_(work.entry.entryId);
                } else if (writes && feeder_) {
                    if (p.request) {
                        if (std::optional<OnDeviceIndex::Item> item =
                                feeder_->item(work.entry, p.contentPath, std::move(outcomes[*p.request]), log_))
                            writes->upsert(std::move(*item), OnDeviceIndex::Clock::now());
                    } else {
                        index_->ingest({work.entry}, p.refs, *feeder_, *writes);
                    }
                }
            } catch (...) {
                logCaught(log_, "index.feed_failed", {{"entry", CollectorLogValue::id(work.entry.entryId)}});
            }
            std::lock_guard held(lock_);
            if (work.heldPath) unhold(*work.heldPath);
            if (work.open) --heldOpen_;
            --inHand_;
        }
        if (done < batch.size()) {
            std::lock_guard held(lock_);
            for (std::size_t i = batch.size(); i > done; --i) queue_.push_front(std::move(batch[i - 1]));
            inHand_ = 0;
            return written();
        }
    }
}

}  // namespace orvo
