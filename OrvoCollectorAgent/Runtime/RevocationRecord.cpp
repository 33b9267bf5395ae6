/*
 * Keeps the revocation record as a small canonical JSON file in the state folder. Reads go through
 * readPrivate, which accepts only a small regular file owned by this user and not writable by
 * others. Each change takes an exclusive flock on the folder, rereads the record under it and
 * replaces the file atomically, so concurrent processes change it one at a time. load never
 * throws; save, recordLeft and markOwedItems throw file system errors from opening, locking or
 * writing.
 */
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

namespace {

// A record is a few dozen bytes; anything much larger is not one of ours.
constexpr off_t maxFileBytes = 4096;

std::optional<std::string> readPrivate(const std::string& path) {
    // O_NONBLOCK keeps a FIFO placed at the path from blocking the open; O_NOFOLLOW refuses a
    // link.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.isOpen()) return std::nullopt;
    struct stat st {};
    // These checks run on the opened descriptor, so the file that is read is the file that was
    // checked.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxFileBytes) return std::nullopt;
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A file that ends before its stated size, or a read error, gives none rather than a
        // partial text.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

// The state folder, open and locked (flock, exclusive) until this goes: a
// read of the record and the write that follows it are one change. The
// folder itself is locked, so no file is added for it.
class LockedFolder {
public:
    explicit LockedFolder(const std::string& stateFolder) : fd_(PrivateFile::openFolder(stateFolder)) {
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) throw FileSystemError::fromErrno(errno);
    }
    int get() const noexcept { return fd_.get(); }

private:
    FileDescriptor fd_;
};

}  // namespace

void RevocationRecord::save(const std::string& stateFolder) const {
    PrivateFolders::make(stateFolder);
    const LockedFolder folder(stateFolder);
    // A record for the same device is kept as it is, with its steps and marks; a record for
    // another device is overwritten.
    if (const auto kept = load(stateFolder); kept && kept->deviceID == deviceID) return;
    write(folder.get());
}

void RevocationRecord::recordLeft(const std::string& stateFolder, const std::vector<std::string>& left,
                                  const std::optional<std::string>& secretPlace,
                                  const std::optional<std::string>& folderMark) {
    // An unlocked look comes first: with no record there is nothing to change, and the folder is
    // neither opened nor locked; the reread under the lock is the one that counts.
    if (!load(stateFolder)) return;
    const LockedFolder folder(stateFolder);
    std::optional<RevocationRecord> kept = load(stateFolder);
    if (!kept) return;
    kept->left = left;
    // An empty list clears both place and mark. Otherwise a given mark replaces the kept one and
    // an absent mark keeps it; for example, left {"a"} with no mark keeps an earlier mark.
    kept->secretPlace = left.empty() ? std::nullopt : secretPlace;
    kept->folderMark = left.empty() ? std::nullopt : folderMark ? folderMark : kept->folderMark;
    kept->write(folder.get());
}

std::optional<RevocationRecord> RevocationRecord::markOwedItems(const std::string& stateFolder,
                                                                const std::string& candidate) {
    if (!load(stateFolder)) return std::nullopt;
    const LockedFolder folder(stateFolder);
    std::optional<RevocationRecord> kept = load(stateFolder);
    // The mark is set only once: when a mark is already kept or nothing is left, the kept record
    // is returned and `candidate` is dropped.
    if (!kept || kept->left.empty() || kept->folderMark) return kept;
    kept->folderMark = candidate;
    kept->write(folder.get());
    // Read back: what is there is what every later reader keys the items by.
    return load(stateFolder);
}

void RevocationRecord::write(int folderFD) const {
    JSONObject object;
    object.set("device_id", deviceID);
    object.set("revoked_at", revokedAt);
    // Empty or absent fields are left out, and the canonical form makes the same record give the
    // same bytes.
    if (!left.empty()) {
        JSONArray steps;
        for (const std::string& step : left) steps.push_back(JSONValue(step));
        object.set("left", JSONValue(std::move(steps)));
    }
    if (secretPlace) object.set("secret_place", *secretPlace);
    if (folderMark) object.set("folder_mark", *folderMark);
    PrivateFile::replaceAtomically(folderFD, fileName, toBytes(JCS::canonicalString(JSONValue(std::move(object)))));
}

std::optional<RevocationRecord> RevocationRecord::load(const std::string& stateFolder) noexcept {
    try {
        const auto text = readPrivate(stateFolder + "/" + fileName);
        if (!text) return std::nullopt;
        const JSONValue json = JCS::parse(*text);
        const JSONValue* device = json.member("device_id");
        const JSONValue* at = json.member("revoked_at");
        // Without a text device_id and revoked_at, the file is not taken as a record.
        if (device == nullptr || !device->isString() || at == nullptr || !at->isString()) return std::nullopt;
        RevocationRecord record{device->asString(), at->asString()};
        // Each step on its own: one that is not text is left out.
        if (const JSONValue* left = json.member("left"); left != nullptr && left->isArray())
            for (const JSONValue& step : left->asArray())
                if (step.isString()) record.left.push_back(step.asString());
        if (const JSONValue* place = json.member("secret_place"); place != nullptr && place->isString())
            record.secretPlace = place->asString();
        if (const JSONValue* mark = json.member("folder_mark"); mark != nullptr && mark->isString())
            record.folderMark = mark->asString();
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvo
