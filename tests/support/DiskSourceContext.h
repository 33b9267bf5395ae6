#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "Platform/Linux/LinuxFileCloner.h"
#include "Platform/Linux/LinuxFileSystemSource.h"

namespace orvo::test {

// A source context over the real file system of a test home, with the limits
// the on-disk source tests share.
inline SourceContext diskSourceContext(const std::filesystem::path& home, const std::filesystem::path& staging,
                                       std::function<std::string()> mintID) {
    SourceContext c;
    c.home = home.string();
    c.accountID = "alice";
    c.stagingDirectory = staging.string();
    c.limits.maxObjectBytes = 1 << 30;
    c.limits.t1MaxBytes = 1 << 20;
    c.limits.t2MaxBytes = 1 << 25;
    c.fs = std::make_shared<LinuxFileSystemSource>();
    c.mintID = std::move(mintID);
    c.cloner = std::make_shared<LinuxFileCloner>();
    c.mbox = std::make_shared<GMimeMboxReader>();
    return c;
}

}  // namespace orvo::test
