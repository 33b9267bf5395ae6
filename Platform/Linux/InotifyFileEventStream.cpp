/*
 * Watches folder trees with inotify and hands coalesced batches of changes to the handler on a
 * thread of the stream's own. `start` builds a Watcher on the caller's thread, watching every root
 * tree before it returns, then starts `run`, which polls the inotify descriptor and an eventfd.
 * Each event goes through `handle`, which adds or drops watches as folders appear, move or vanish
 * and queues changes through `add`. A batch is delivered once its deadline passes or a `flushSync`
 * ticket asks for it. `flushLock_` guards the state other threads read: `running_`, the flush
 * tickets and the watched count.
 */
#include "Platform/Linux/InotifyFileEventStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "OrvoCollectorAgent/Runtime/RewalkPlan.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

namespace {
using Clock = std::chrono::steady_clock;

// IN_ONLYDIR and IN_DONT_FOLLOW make inotify_add_watch refuse anything but a real folder, so a
// link never gets a watch.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

// Avoids a doubled slash under the filesystem root: ("/", "etc") gives "/etc" and ("/a", "b")
// gives "/a/b".
std::string joinPath(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path != "/") path += '/';
    path += name;
    return path;
}

// The sub-folders of a folder, never through a link.
std::vector<std::string> subfolders(const std::string& dir) {
    std::vector<std::string> out;
    // O_NOFOLLOW refuses a folder that is itself a link; any failure yields an empty list.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return out;
    }
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool isDir = e->d_type == DT_DIR;
        // Some filesystems leave d_type unfilled; fstatat without following links then decides, so
        // a link to a folder is not listed.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) out.push_back(joinPath(dir, e->d_name));
    }
    closedir(d);
    return out;
}
}  // namespace

// The inotify state; after `start` only the stream's thread touches it.
struct InotifyFileEventStream::Watcher {
    int fd = -1;
    std::vector<std::string> roots;
    std::set<std::string> rootSet;
    std::set<std::string> unwatched;
    // The two maps are kept in step; `wdByPath` is ordered so that `unwatchTree` can remove a
    // whole path prefix as one range.
    std::unordered_map<int, std::string> pathByWd;
    std::map<std::string, int> wdByPath;

    Clock::duration latency{};
    std::size_t maxBatch = 0;
    std::uint64_t nextID = 1;
    std::vector<FileChange> batch;
    std::unordered_map<std::string, std::size_t> indexOf;  // path and flags -> position in batch
    Clock::time_point deadline{};

    ~Watcher() {
        if (fd >= 0) close(fd);
    }

    // Saturates: once nextID reaches UINT64_MAX, every later change gets that same id.
    std::uint64_t takeID() {
        const std::uint64_t id = nextID;
        if (nextID < UINT64_MAX) ++nextID;
        return id;
    }

    void add(const std::string& path, FileEventFlags flags) {
        // The deadline is set only by a batch's first change, so later events never push delivery
        // back beyond the latency.
        if (batch.empty()) deadline = Clock::now() + latency;
        std::string key = path;
        key += '\0';
        key += std::to_string(flags.rawValue());
        // A repeated path and flags pair keeps its place in the batch but takes a fresh id.
        if (auto it = indexOf.find(key); it != indexOf.end()) {
            batch[it->second].eventID = takeID();
            return;
        }
        // When the batch is full, `add` recurses once with the first root and the dropped flags.
        // If that pair is already queued, the lookup above only refreshes its id; otherwise it is
        // pushed past the limit. With maxBatch 1 and A queued, adding B pushes the root request
        // and the batch holds 2; adding C then only refreshes that request's id.
        if (batch.size() >= maxBatch) {
            // Too much at once to keep apart: one request to look at everything.
            const FileEventFlags dropped{FileEventFlags::mustScanSubDirs, FileEventFlags::userDropped};
            if (path != roots.front() || flags != dropped) add(roots.front(), dropped);
            else if (indexOf.emplace(key, batch.size()).second) batch.push_back({path, flags, takeID()});
            return;
        }
        indexOf.emplace(std::move(key), batch.size());
        batch.push_back({path, flags, takeID()});
    }

    // Watches `top` and every folder below it; false when `top` itself could not be watched.
    bool watchTree(const std::string& top) {
        bool topWatched = false, limitReported = false;
        // Depth-first with an explicit stack, so a deep tree does not deepen the call stack.
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            std::string dir = std::move(pending.back());
            pending.pop_back();
            // An unwatched folder is skipped together with everything below it.
            if (unwatched.count(dir)) continue;
            const int wd = inotify_add_watch(fd, dir.c_str(), kWatchMask);
            if (wd < 0) {
                // Gone, a link or unreadable: nothing to follow there. Out of
                // watches: changes there would go unseen, so say so once.
                if ((errno == ENOSPC || errno == ENOMEM) && !limitReported) {
                    add(dir, {FileEventFlags::mustScanSubDirs, FileEventFlags::userDropped});
                    limitReported = true;
                }
                continue;
            }
            if (dir == top) topWatched = true;
            auto [it, inserted] = pathByWd.emplace(wd, dir);
            // inotify gives the same watch descriptor for a folder reached again under another
            // path.
            if (!inserted) {
                // The same folder reached again (nested roots, a bind mount):
                // keep the newest name, do not descend twice.
                if (it->second != dir) {
                    wdByPath.erase(it->second);
                    it->second = dir;
                    wdByPath[dir] = wd;
                }
                continue;
            }
            wdByPath[dir] = wd;
            // The folder is listed only after its watch is placed, so a sub-folder created in
            // between shows up either in the listing or as an event on this watch.
            for (auto& sub : subfolders(dir)) pending.push_back(std::move(sub));
        }
        return topWatched;
    }

    void forget(int wd, const std::string& path) {
        inotify_rm_watch(fd, wd);
        pathByWd.erase(wd);
        wdByPath.erase(path);
    }

    // Stops watching `top` and everything below it.
    void unwatchTree(const std::string& top) {
        if (auto it = wdByPath.find(top); it != wdByPath.end()) forget(it->second, top);
        // Everything under `top` lies in the range ["top/", "top0"), because '/' + 1 is '0'. For
        // "/a" that takes "/a/b/c" but leaves "/ab" and "/a0".
        const std::string from = top == "/" ? "/" : top + "/";
        std::string to = from;
        to.back() = '/' + 1;
        for (auto it = wdByPath.lower_bound(from); it != wdByPath.end() && it->first < to;) {
            const int wd = it->second;
            inotify_rm_watch(fd, wd);
            pathByWd.erase(wd);
            it = wdByPath.erase(it);
        }
    }

    void handle(const inotify_event& ev) {
        // An overflow carries no folder's watch and means events were lost, so it is handled
        // before the lookup and asks for a full scan.
        if (ev.mask & IN_Q_OVERFLOW) {
            add(roots.front(), {FileEventFlags::mustScanSubDirs, FileEventFlags::kernelDropped});
            return;
        }
        auto found = pathByWd.find(ev.wd);
        if (found == pathByWd.end()) return;  // a watch already given up
        const std::string dir = found->second;
        // The kernel dropped the watch. The path entry is erased only if it still maps to this
        // descriptor, since a later watch may have taken the name.
        if (ev.mask & IN_IGNORED) {
            pathByWd.erase(found);
            if (auto it = wdByPath.find(dir); it != wdByPath.end() && it->second == ev.wd) wdByPath.erase(it);
            return;
        }
        if (ev.mask & IN_UNMOUNT) {
            add(dir, {FileEventFlags::mustScanSubDirs, FileEventFlags::itemIsDir});
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // Other folders are reported by their parent; a root has none watched.
            if (rootSet.count(dir)) {
                add(dir, {FileEventFlags::rootChanged, FileEventFlags::itemIsDir});
                // After a move, the watches below the root stay on the moved folders under stale
                // paths, so they are dropped.
                if (ev.mask & IN_MOVE_SELF) unwatchTree(dir);  // what it holds is elsewhere now
            }
            return;
        }
        const bool isDir = ev.mask & IN_ISDIR;
        // An event without a name concerns the watched folder itself.
        if (ev.len == 0 || ev.name[0] == '\0') {
            add(dir, FileEventFlags::itemIsDir);  // the watched folder's own attributes
            return;
        }
        const std::string path = joinPath(dir, ev.name);
        // A rename within the tree arrives as MOVED_FROM then MOVED_TO: the old subtree's watches
        // go and the new subtree is walked and watched.
        if (isDir && (ev.mask & IN_MOVED_FROM)) unwatchTree(path);
        if (isDir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) watchTree(path);
        add(path, isDir ? FileEventFlags::itemIsDir : FileEventFlags::itemIsFile);
    }

    void readEvents() {
        // Events are variable length (header plus `len` name bytes) and are read in place, hence
        // the alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so EAGAIN or 0 ends the loop once the queue is
            // drained.
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                handle(*ev);
                at += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
    }
};

InotifyFileEventStream::InotifyFileEventStream(Handler handler) : InotifyFileEventStream(std::move(handler), Options{}) {}

InotifyFileEventStream::InotifyFileEventStream(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    // The eventfd wakes `poll` for stop and flush requests; non-blocking, so draining it never
    // waits.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

InotifyFileEventStream::~InotifyFileEventStream() {
    stop();
    close(wakeFd_);
}

bool InotifyFileEventStream::start(const std::vector<std::string>& paths, std::optional<std::uint64_t> sinceEventID,
                                   double latencySeconds) {
    std::lock_guard guard(lock_);
    // A second `start` without `stop` fails, as does an empty root list.
    if (watcher_ || paths.empty()) return false;
    auto w = std::make_unique<Watcher>();
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) return false;
    for (const auto& p : paths) w->roots.push_back(RewalkPlan::trimmed(p));
    w->rootSet.insert(w->roots.begin(), w->roots.end());
    for (const auto& p : options_.unwatched) w->unwatched.insert(RewalkPlan::trimmed(p));
    // A non-finite or non-positive latency becomes 0: each batch goes out on the next loop turn.
    const double latency = std::isfinite(latencySeconds) && latencySeconds > 0 ? latencySeconds : 0.0;
    w->latency = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency));
    w->maxBatch = std::max<std::size_t>(options_.maxBatch, 1);
    // Ids continue after the one given: 41 makes the first id 42, and UINT64_MAX stays UINT64_MAX.
    w->nextID = sinceEventID ? (*sinceEventID < UINT64_MAX ? *sinceEventID + 1 : UINT64_MAX) : 1;
    bool any = false;
    // `any` comes last so that every root is walked; with it first, the `||` would skip the rest.
    for (const auto& root : w->roots) any = w->watchTree(root) || any;
    // Returning here destroys `w`, and closing its inotify descriptor drops every watch placed.
    if (!any) return false;
    if (sinceEventID) {
        // What happened while nobody watched cannot be replayed.
        w->add(w->roots.front(), {FileEventFlags::mustScanSubDirs, FileEventFlags::userDropped});
        w->add(w->roots.front(), FileEventFlags::historyDone);
    }
    {
        std::lock_guard flush(flushLock_);
        running_ = true;
        watchedCount_ = w->pathByWd.size();
    }
    watcher_ = std::move(w);
    // The thread starts only after `watcher_` is set, because `run` dereferences it at once.
    thread_ = std::jthread([this](std::stop_token token) { run(std::move(token)); });
    return true;
}

void InotifyFileEventStream::deliver() {
    Watcher& w = *watcher_;
    std::vector<FileChange> changes;
    // The batch and its index are emptied together, so no key points into a delivered batch.
    changes.swap(w.batch);
    w.indexOf.clear();
    if (changes.empty()) return;
    try {
        handler_(std::move(changes));
    } catch (...) {
        // Handlers record and poke; one failure must not end the stream.
        logCaught(options_.log, "fsevents.handler_failed");
    }
}

void InotifyFileEventStream::run(std::stop_token token) {
    Watcher& w = *watcher_;
    // Recorded so that `flushSync` can tell a call made from inside the handler.
    threadID_ = std::this_thread::get_id();
    std::uint64_t flushHandled = 0;
    {
        // `request_stop` writes the eventfd so that a blocked `poll` returns; the callback ends
        // with this scope, before `running_` is cleared.
        std::stop_callback wake(token, [this] { eventfd_write(wakeFd_, 1); });
        while (!token.stop_requested()) {
            int timeoutMs = -1;
            if (!w.batch.empty()) {
                // The time left is rounded up to whole milliseconds and capped at a day to fit an
                // int; it is 0 when the deadline has passed, and -1 (no timeout) when nothing is
                // queued.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - Clock::now()).count();
                timeoutMs = left <= 0 ? 0 : int(std::min<long long>(left, 24LL * 3600 * 1000));
            }
            pollfd fds[2] = {{w.fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                eventfd_t ignored;
                eventfd_read(wakeFd_, &ignored);
            }
            if (fds[0].revents & POLLIN) w.readEvents();
            std::uint64_t requested;
            {
                std::lock_guard flush(flushLock_);
                requested = flushRequested_;
                watchedCount_ = w.pathByWd.size();
            }
            if (requested != flushHandled) {
                // Reading once more picks up events already queued by the kernel, so they are in
                // the flushed batch. Setting `flushDone_` to the latest ticket releases every
                // caller waiting on it or on an earlier one.
                w.readEvents();
                deliver();
                flushHandled = requested;
                std::lock_guard flush(flushLock_);
                flushDone_ = requested;
                flushed_.notify_all();
            } else if (!w.batch.empty() && Clock::now() >= w.deadline) {
                deliver();
            }
        }
    }
    std::lock_guard flush(flushLock_);
    running_ = false;
    flushed_.notify_all();
}

void InotifyFileEventStream::flushSync() {
    // On the stream's own thread, waiting for the thread would never end.
    if (std::this_thread::get_id() == threadID_.load()) return;
    std::unique_lock flush(flushLock_);
    if (!running_) return;
    const std::uint64_t ticket = ++flushRequested_;
    eventfd_write(wakeFd_, 1);
    flushed_.wait(flush, [&] { return flushDone_ >= ticket || !running_; });
}

void InotifyFileEventStream::stop() {
    std::lock_guard guard(lock_);
    if (!watcher_) return;
    // Joining from the handler would wait for itself, so stop is only requested; the Watcher is
    // kept until `stop` is called from another thread.
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.request_stop();  // from the handler: the thread ends once it returns
        return;
    }
    thread_.request_stop();
    thread_.join();
    // The Watcher is freed only after the join, because `run` holds a reference to it.
    watcher_.reset();
    std::lock_guard flush(flushLock_);
    watchedCount_ = 0;
}

std::size_t InotifyFileEventStream::watchedFolders() const {
    std::lock_guard flush(flushLock_);
    return watchedCount_;
}

}  // namespace orvo
