#include "Platform/Linux/FileSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo {

namespace {

constexpr const char* secretsFolder = "secrets";
// Far above any secret of ours; a larger file is not one.
constexpr off_t maxSecretBytes = 1 << 20;

// Opens `name` in `parent` as a folder, never through a link, and only when
// it is this user's (another account's folder could hold planted secrets);
// none when it does not exist.
FileDescriptor openExisting(int parent, const char* name) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen() && errno != ENOENT) throw SecretStoreError(SecretStoreError::io);
    struct stat st {};
    if (fd.isOpen() && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()))
        throw SecretStoreError(SecretStoreError::io);
    return fd;
}

// The store's folder, or none when it (or a folder above it) does not exist.
FileDescriptor openStoreFolder(const std::string& stateFolder, const std::string& space) {
    FileDescriptor state(::open(stateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!state.isOpen()) {
        if (errno == ENOENT) return state;
        throw SecretStoreError(SecretStoreError::io);
    }
    FileDescriptor secrets = openExisting(state.get(), secretsFolder);
    if (!secrets.isOpen()) return secrets;
    return openExisting(secrets.get(), space.c_str());
}

// Throws `io`, wiping what was read so far.
[[noreturn]] void failWiping(Bytes& partial) {
    const SecretBytes wiped(std::move(partial));
    throw SecretStoreError(SecretStoreError::io);
}

}  // namespace

FileSecretStore::FileSecretStore(std::string stateFolder, std::string space)
    : stateFolder_(std::move(stateFolder)), space_(std::move(space)) {}

bool FileSecretStore::isValidName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string FileSecretStore::folder() const { return stateFolder_ + "/" + secretsFolder + "/" + space_; }

std::optional<SecretBytes> FileSecretStore::read(const std::string& name) {
    if (!isValidName(name) || !isValidName(space_)) throw SecretStoreError(SecretStoreError::param);
    try {
        return readFile(name);
    } catch (const SecretStoreError& error) {
        // Named, so that what is said names the file that failed.
        throw SecretStoreError(error.status(), name);
    }
}

std::optional<SecretBytes> FileSecretStore::readFile(const std::string& name) {
    FileDescriptor folder = openStoreFolder(stateFolder_, space_);
    if (!folder.isOpen()) return std::nullopt;
    FileDescriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == ENOENT) return std::nullopt;
        throw SecretStoreError(SecretStoreError::io);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
        st.st_size > maxSecretBytes) {
        throw SecretStoreError(SecretStoreError::io);
    }
    Bytes buffer(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) failWiping(buffer);  // it grew while read
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWiping(buffer);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return SecretBytes(std::move(buffer));
}

void FileSecretStore::write(const std::string& name, const SecretBytes& value) {
    if (!isValidName(name) || !isValidName(space_)) throw SecretStoreError(SecretStoreError::param);
    try {
        PrivateFolders::make(stateFolder_);
        FileDescriptor state(PrivateFile::openFolder(stateFolder_));
        FileDescriptor secrets(PrivateFile::openOwnSubfolder(state.get(), secretsFolder));
        FileDescriptor folder(PrivateFile::openOwnSubfolder(secrets.get(), space_));
        PrivateFile::replaceAtomically(folder.get(), name, value.reveal());
    } catch (const FileSystemError&) {
        throw SecretStoreError(SecretStoreError::io);
    }
}

void FileSecretStore::delete_(const std::string& name) {
    if (!isValidName(name) || !isValidName(space_)) throw SecretStoreError(SecretStoreError::param);
    FileDescriptor folder = openStoreFolder(stateFolder_, space_);
    if (!folder.isOpen()) return;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw SecretStoreError(SecretStoreError::io);
    // The last secret gone, its folders go too (a write makes them again);
    // a folder that still holds anything stays.
    FileDescriptor state(::open(stateFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!state.isOpen()) return;
    FileDescriptor secrets = openExisting(state.get(), secretsFolder);
    if (!secrets.isOpen()) return;
    if (::unlinkat(secrets.get(), space_.c_str(), AT_REMOVEDIR) == 0) ::unlinkat(state.get(), secretsFolder, AT_REMOVEDIR);
}

}  // namespace orvo
