/*
 * Builds the exception with its errno code kept apart from the message, for example "file system
 * error ENOENT".
 */
#include "OrvoCollectorKit/Walk/FileSystemError.h"

#include <utility>

#include "OrvoCollectorKit/Walk/ErrnoName.h"

namespace orvo {

FileSystemError::FileSystemError(std::string code) : std::runtime_error("file system error " + code), code_(std::move(code)) {}

FileSystemError FileSystemError::fromErrno(int errnoValue) { return FileSystemError(ErrnoName::name(errnoValue)); }

}  // namespace orvo
