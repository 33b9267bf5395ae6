#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvo {

// The agent's own folders and small files: folders 0700, files 0600 from their
// first byte, replaced atomically. Failures throw FileSystemError with the
// errno name of the call that failed. Folders with their parents are made by
// PrivateFolders::make.
namespace PrivateFile {

// Opens an existing folder for the *at calls; a link at its own path is
// refused (ELOOP), as the state folder check refuses it. The caller owns the descriptor.
int openFolder(const std::string& folder);

// Opens the folder `name` inside the open folder `parentFD`, creating it with
// mode 0700 when it is missing; never through a link. The caller owns the descriptor.
int openOwnSubfolder(int parentFD, const std::string& name);

// Writes `bytes` to `name` in the open folder `folderFD` atomically: a new 0600
// file (O_EXCL, never through a link) is written and synced, then renamed over
// `name`, so a reader sees the old content or the new, never a part. On
// failure the temporary file is removed and `name` is left as it was.
void replaceAtomically(int folderFD, std::string_view name, std::span<const std::uint8_t> bytes);

// What an existing state folder turned out to be.
enum class FolderCheck { absent, privateFolder, notPrivate, link };

// Makes an existing state folder private: one owned by this user is
// tightened to 0700; one owned by someone else, or that is not a folder, is
// not private and is left as it is; a link at the folder's own path is
// refused as a link, never followed. A missing folder is not created.
FolderCheck tightenStateFolder(const std::string& folder) noexcept;

// Whether a file read from the state folder may be trusted: missing, or
// owned by this user and writable by nobody else (a link is never trusted).
bool isPrivateFileOrMissing(const std::string& path) noexcept;

// A random lowercase hexadecimal text of 2 * byteCount characters, for
// temporary and per-listener names.
std::string randomHex(std::size_t byteCount);

}  // namespace PrivateFile
}  // namespace orvo
