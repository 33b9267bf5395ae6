#pragma once
#include <optional>

#include "Platform/Linux/ProgramFile.h"
#include "Platform/Platform.h"

namespace orvo {

// This computer's services: statx walks, clones by FICLONE, ioprio, libcurl,
// Boost.Beast, the Secret Service (or its file fallback), sysfs and
// NetworkManager conditions, inotify, logind, datagram sockets, Tesseract and
// os-release. Each main calls it once. `program` is the program file the
// agent watches for an upgrade or a removal (main gives the path it was
// started by); by default the one /proc/self/exe names.
Platform makeLinuxPlatform(std::optional<ProgramFile> program = ProgramFile::current());

}  // namespace orvo
