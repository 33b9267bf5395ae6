/*
 * Keeps an in-memory tree of entries keyed by absolute path, each node holding its file info,
 * content, child names and extended attributes. The add and set methods build the tree, and the
 * FileSystemSource calls read it back. Each read call first logs itself under the mutex, then
 * checks for a failure scripted on the exact path string, then resolves the path component by
 * component through lookup, following links except at the last component. Hashing also keeps a
 * per-path attempt counter and a queue of scripted outcomes that each attempt consumes before
 * falling back to hashing the stored content, with one retry after an unstable answer.
 */
#include "tests/support/FakeFileSystemSource.h"

#include <algorithm>
#include <stdexcept>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo::test {

namespace {

// Folder of a path; a path with no slash, or whose only slash is the first character, gives the
// root, so "/a" gives "/" and "/a/b" gives "/a".
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Last component after the final slash, or the whole string when there is none: "/a/b" gives "b".
std::string nameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every generated timestamp is this value plus an offset, so fake times are the same from run to
// run.
constexpr std::int64_t baseTime = 1704067200;  // 2024-01-01T00:00:00Z

}  // namespace

// The root always exists with inode 2, on the given device and file-system type; entries added
// later take their inodes from nextInode_.
FakeFileSystemSource::FakeFileSystemSource(std::string fsType, std::int64_t device)
    : fsType_(std::move(fsType)), device_(device) {
    Node root;
    root.info.kind = FileKind::directory;
    root.info.device = device_;
    root.info.inode = 2;
    root.info.fsType = fsType_;
    nodes_["/"] = root;
}

FakeFileSystemSource::Node& FakeFileSystemSource::insert(const std::string& path, FileKind kind) {
    // Rejects relative paths before anything is changed.
    if (path.empty() || path[0] != '/') throw std::invalid_argument("fake paths are absolute: " + path);
    auto found = nodes_.find(path);
    // Re-adding an existing path only changes its kind; its content, times, inode, attributes and
    // children stay as they were.
    if (found != nodes_.end()) {
        found->second.info.kind = kind;
        return found->second;
    }
    const std::string parent = parentOf(path);
    // Creates missing ancestors as folders recursively, so addFile("/x/y/z") also makes /x and
    // /x/y.
    if (!nodes_.count(parent)) insert(parent, FileKind::directory);
    Node& p = nodes_.at(parent);
    // An ancestor that is a file, link or other entry stops the insertion before the new name is
    // recorded anywhere.
    if (p.info.kind != FileKind::directory) throw std::invalid_argument("parent is not a folder: " + parent);
    // The name is pushed before the node is created, so the parent's children list keeps insertion
    // order.
    p.children.push_back(nameOf(path));

    Node n;
    n.info.kind = kind;
    n.info.device = device_;
    n.info.inode = nextInode_++;
    n.info.fsType = fsType_;
    // Times derive from the inode, so each later entry is one second newer: the first added entry,
    // inode 100, gets mtime and ctime of baseTime + 100, while birthtime is baseTime for every
    // entry.
    const auto offset = static_cast<std::int64_t>(n.info.inode);
    n.info.mtime = FileTime{baseTime + offset, 0};
    n.info.ctime = FileTime{baseTime + offset, 0};
    n.info.birthtime = FileTime{baseTime, 0};
    return nodes_[path] = std::move(n);
}

// Mutable access for the setters; unlike lookup it takes the key literally, without resolving
// links or dot components, and throws invalid_argument for an unknown path.
FakeFileSystemSource::Node& FakeFileSystemSource::node(const std::string& path) {
    auto found = nodes_.find(path);
    if (found == nodes_.end()) throw std::invalid_argument("no such fake entry: " + path);
    return found->second;
}

void FakeFileSystemSource::addDirectory(const std::string& path) { insert(path, FileKind::directory); }

void FakeFileSystemSource::addFile(const std::string& path, const Bytes& content) {
    Node& n = insert(path, FileKind::file);
    n.content = content;
    // Size starts as the content length; setReportedSize can make stat report something else.
    n.info.size = static_cast<std::int64_t>(content.size());
}

void FakeFileSystemSource::addFile(const std::string& path, std::string_view content) {
    addFile(path, Bytes(content.begin(), content.end()));
}

void FakeFileSystemSource::addSymlink(const std::string& path, const std::string& target) {
    Node& n = insert(path, FileKind::symlink);
    n.info.symlinkTarget = target;
    // A link's size is the length of its target text, as lstat reports it.
    n.info.size = static_cast<std::int64_t>(target.size());
}

void FakeFileSystemSource::addOther(const std::string& path) { insert(path, FileKind::other); }

void FakeFileSystemSource::remove(const std::string& path) {
    auto it = nodes_.find(path);
    // Unknown paths and the root are left alone, so the root can never be removed.
    if (it == nodes_.end() || path == "/") return;
    // Iterates over a copy because each recursive call erases its own name from this node's
    // children list.
    for (const std::string& child : std::vector<std::string>(it->second.children)) {
        remove(path == "/" ? "/" + child : path + "/" + child);
    }
    nodes_.erase(path);
    // The parent still exists here because children are removed depth first, before their parent.
    auto& siblings = nodes_.at(parentOf(path)).children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), nameOf(path)), siblings.end());
}

bool FakeFileSystemSource::exists(const std::string& path) const { return nodes_.count(path) != 0; }

void FakeFileSystemSource::setXattr(const std::string& path, const std::string& name, const Bytes& value) {
    auto& xattrs = node(path).xattrs;
    // Setting an existing name replaces its value in place; a new name is appended, so names keep
    // the order in which they were first set.
    for (auto& x : xattrs) {
        if (x.first == name) {
            x.second = value;
            return;
        }
    }
    xattrs.emplace_back(name, value);
}

void FakeFileSystemSource::setTimes(const std::string& path, std::optional<FileTime> mtime, std::optional<FileTime> ctime,
                                    std::optional<FileTime> birthtime) {
    Node& n = node(path);
    // A nullopt clears that time, so stat reports it as absent.
    n.info.mtime = mtime;
    n.info.ctime = ctime;
    n.info.birthtime = birthtime;
}

void FakeFileSystemSource::setModified(const std::string& path, FileTime mtime) { node(path).info.mtime = mtime; }

void FakeFileSystemSource::setDataless(const std::string& path, bool dataless) { node(path).info.isDataless = dataless; }

void FakeFileSystemSource::setReportedSize(const std::string& path, std::int64_t size) { node(path).reportedSize = size; }

void FakeFileSystemSource::setListingOrder(ListingOrder order) { order_ = order; }

void FakeFileSystemSource::failOn(Operation op, const std::string& path, const std::string& errnoName) {
    // Keyed by the operation as an int together with the exact path string; a later call for the
    // same pair replaces the errno name.
    failures_[{static_cast<int>(op), path}] = errnoName;
}

void FakeFileSystemSource::scriptHashAttempts(const std::string& path, std::vector<HashOutcome> attempts) {
    // Locked because the const attempt method consumes scripts from this same map.
    std::lock_guard<std::mutex> lock(mutex_);
    hashScripts_[path] = std::move(attempts);
}

void FakeFileSystemSource::setAlwaysUnstable(const std::string& path) { alwaysUnstable_[path] = true; }

std::vector<std::string> FakeFileSystemSource::calls(Operation op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [o, p] : calls_) {
        if (o == op) out.push_back(p);
    }
    return out;
}

int FakeFileSystemSource::hashAttempts(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hashAttempts_.find(path);
    return it == hashAttempts_.end() ? 0 : it->second;
}

void FakeFileSystemSource::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the call log and the attempt counters, but not scripted hash outcomes or scripted
    // failures.
    calls_.clear();
    hashAttempts_.clear();
}

// Const so that the read calls can log; calls_ is mutable and the mutex serialises appends from
// several threads.
void FakeFileSystemSource::record(Operation op, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(op, path);
}

std::optional<std::string> FakeFileSystemSource::scriptedFailure(Operation op, const std::string& path) const {
    // Matches the path as given, before any resolution, so a failure scripted on a link path does
    // not fire for its target's path.
    auto it = failures_.find({static_cast<int>(op), path});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

const FakeFileSystemSource::Node& FakeFileSystemSource::lookup(const std::string& path) const {
    // As the host resolves a path: links before the last component are
    // followed (at most 40 times, then ELOOP), a path below a file is
    // ENOTDIR, anything else missing ENOENT. The last component is never followed.
    std::vector<std::string> pending;
    // Splits on slashes, dropping the empty pieces left by repeated or trailing slashes, and puts
    // the pieces in front of what is still pending, so a link target is walked before the rest of
    // the original path.
    auto pushParts = [&](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    pushParts(path);
    std::vector<std::string> resolved;  // components of the folder reached so far
    // An empty component list stands for the root.
    auto joined = [&] {
        std::string out;
        for (const auto& c : resolved) out += "/" + c;
        return out.empty() ? std::string("/") : out;
    };
    int links = 0;
    while (!pending.empty()) {
        std::string part = pending.front();
        pending.erase(pending.begin());
        if (part == ".") continue;
        if (part == "..") {
            // ".." at the root stays at the root.
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        auto found = nodes_.find(joined());
        if (found == nodes_.end()) throw FileSystemError("ENOENT");
        // The last component is returned whatever its kind, which is why a final link is not
        // followed.
        if (pending.empty()) return found->second;
        const FileInfo& info = found->second.info;
        if (info.kind == FileKind::symlink) {
            if (++links > 40) throw FileSystemError("ELOOP");
            // Drops the link's own name so a relative target resolves from the link's folder,
            // while an absolute target restarts from the root. Example: with /a/l -> ../b, the
            // path /a/l/f leaves pending as .., b, f; resolved then becomes b and then b/f,
            // returning /b/f.
            resolved.pop_back();
            const std::string target = info.symlinkTarget.value_or("");
            if (!target.empty() && target[0] == '/') resolved.clear();
            pushParts(target);
        } else if (info.kind != FileKind::directory) {
            throw FileSystemError("ENOTDIR");
        }
    }
    // Reached when no component remains, as for "/" or "/a/..", so the result is the root.
    return nodes_.at("/");
}

FileInfo FakeFileSystemSource::stat(const std::string& path) const {
    record(Operation::stat, path);
    // The call is logged before a scripted failure is thrown, so calls() still shows failed stats.
    if (auto code = scriptedFailure(Operation::stat, path)) throw FileSystemError(*code);
    const Node& n = lookup(path);
    FileInfo info = n.info;  // (a resolved path reports the entry it names)
    // reportedSize changes only the returned copy; the stored size and content stay as they are.
    if (n.reportedSize) info.size = *n.reportedSize;
    return info;
}

std::vector<std::string> FakeFileSystemSource::listDirectory(const std::string& path) const {
    record(Operation::listDirectory, path);
    if (auto code = scriptedFailure(Operation::listDirectory, path)) throw FileSystemError(*code);
    const Node& n = lookup(path);
    // As on Linux: a final link is not followed, and a link is not a folder.
    if (n.info.kind != FileKind::directory) throw FileSystemError("ENOTDIR");
    std::vector<std::string> names = n.children;
    // Reverses a copy, so the stored insertion order is unchanged for later listings.
    if (order_ == ListingOrder::reverse) std::reverse(names.begin(), names.end());
    return names;
}

Bytes FakeFileSystemSource::readFile(const std::string& path, std::int64_t maxBytes) const {
    record(Operation::readFile, path);
    if (auto code = scriptedFailure(Operation::readFile, path)) throw FileSystemError(*code);
    const Node& n = lookup(path);
    if (n.info.kind == FileKind::symlink) throw FileSystemError("ELOOP");
    if (n.info.kind == FileKind::directory) throw FileSystemError("EISDIR");
    // A zero or negative limit reads nothing; otherwise at most maxBytes are taken from the start,
    // so 10 bytes with maxBytes 4 give the first 4.
    if (maxBytes <= 0) return {};
    const auto count = std::min<std::size_t>(n.content.size(), static_cast<std::size_t>(maxBytes));
    return Bytes(n.content.begin(), n.content.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<FileSystemSource::Xattr> FakeFileSystemSource::readXattrs(const std::string& path,
                                                                      const std::vector<std::string>& names) const {
    record(Operation::readXattrs, path);
    // A scripted failure answers an empty list rather than throwing.
    if (scriptedFailure(Operation::readXattrs, path)) return {};
    // Looks up the literal path key without resolving links, so a link's attributes are its own,
    // and an unknown path gives an empty list.
    auto found = nodes_.find(path);
    if (found == nodes_.end()) return {};
    std::vector<Xattr> out;
    // Output follows the order of the requested names; names that are not set are skipped.
    for (const std::string& name : names) {
        for (const auto& x : found->second.xattrs) {
            if (x.first == name) out.push_back(x);
        }
    }
    return out;
}

HashOutcome FakeFileSystemSource::attempt(const std::string& path) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every attempt counts, scripted or not; a scripted outcome is taken from the front of the
        // queue and returned before any scripted failure or unstable flag applies.
        ++hashAttempts_[path];
        auto script = hashScripts_.find(path);
        if (script != hashScripts_.end() && !script->second.empty()) {
            HashOutcome next = script->second.front();
            script->second.erase(script->second.begin());
            return next;
        }
    }
    // After the script, precedence is: scripted hash failure, then the always-unstable flag, then
    // path resolution errors, then the entry's kind.
    if (auto code = scriptedFailure(Operation::hash, path)) return HashOutcome::refused(*code);
    if (alwaysUnstable_.count(path)) return HashOutcome::unstable();
    const Node* n = nullptr;
    try {
        n = &lookup(path);
    } catch (const FileSystemError& e) {
        return HashOutcome::refused(e.code());
    }
    if (n->info.kind == FileKind::symlink) return HashOutcome::refused("ELOOP");
    if (n->info.kind == FileKind::directory) return HashOutcome::refused("EISDIR");
    if (n->info.kind == FileKind::other) return HashOutcome::refused("EINVAL");  // as the hasher answers a FIFO
    // Only regular files reach here; the hash and size come from the stored content, never from
    // reportedSize.
    return HashOutcome::stable(StreamingHasher::oneShot(n->content), static_cast<std::int64_t>(n->content.size()));
}

HashOutcome FakeFileSystemSource::hash(const std::string& path) const {
    // Logged once per call even when two attempts are made.
    record(Operation::hash, path);
    HashOutcome first = attempt(path);
    // Retries once, and only after an unstable attempt, returning the second outcome whatever it
    // is; an always-unstable path therefore answers unstable, and hashAttempts reports 2.
    if (!first.isUnstable()) return first;
    return attempt(path);
}

}  // namespace orvo::test
