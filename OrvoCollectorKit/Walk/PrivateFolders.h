#pragma once
#include <string>

namespace orvo::PrivateFolders {

// Makes every missing folder of `folder` with mode 0700; folders that exist
// stay as they are (one made meanwhile by another process is accepted when it
// is a folder). Throws FileSystemError with the failing call's errno name.
void make(const std::string& folder);

}  // namespace orvo::PrivateFolders
