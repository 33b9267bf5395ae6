#pragma once
#include "Platform/Platform.h"

namespace orvo {

// This computer's services: statx walks, clones by FICLONE, ioprio, libcurl,
// Boost.Beast, the Secret Service (or its file fallback), sysfs and
// NetworkManager conditions, inotify, logind, datagram sockets, Tesseract and
// os-release. Each main calls it once.
Platform makeLinuxPlatform();

}  // namespace orvo
