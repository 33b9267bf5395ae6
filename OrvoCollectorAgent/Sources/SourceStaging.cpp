#include "OrvoCollectorAgent/Sources/SourceStaging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <vector>

#include "OrvoCollectorAgent/Runtime/PrivateFile.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/PrivateFolders.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

StagingError::StagingError(std::string code) : std::runtime_error("staging failed: " + code), code_(std::move(code)) {}

namespace DerivedObject {

std::string write(const Bytes& bytes, const std::string& folder, const std::string& name,
                  const std::string& extension) {
    const std::string file = name + "." + extension;
    try {
        PrivateFolders::make(folder);
    } catch (const FileSystemError& e) {
        throw StagingError(e.code());
    }
    // Written aside and renamed into place, but not synced: a source writes
    // one of these per message or contact, and a staged file lost in a crash
    // only fails its upload's digest check, as a lost snapshot copy would.
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isOpen()) throw StagingError(FileSystemError::fromErrno(errno).code());
    const std::string temp = "." + file + "." + PrivateFile::randomHex(8) + ".tmp";
    FileDescriptor fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen()) throw StagingError(FileSystemError::fromErrno(errno).code());
    int failure = 0;
    for (std::size_t done = 0; done < bytes.size() && failure == 0;) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), file.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw StagingError(FileSystemError::fromErrno(failure).code());
    }
    return folder + "/" + file;
}

}  // namespace DerivedObject

std::map<std::string, std::string> timestampAttributes(const FileInfo& info) {
    std::map<std::string, std::string> out;
    if (info.mtime) out["mtime"] = RFC3339::format(info.mtime->seconds, info.mtime->nanoseconds);
    if (info.birthtime) out["birthtime"] = RFC3339::format(info.birthtime->seconds, info.birthtime->nanoseconds);
    if (info.ctime) out["ctime"] = RFC3339::format(info.ctime->seconds, info.ctime->nanoseconds);
    return out;
}

std::string decimalText(double value, int places) {
    if (!std::isfinite(value)) return "0";
    if (places < 0) places = 0;
    const int length = std::snprintf(nullptr, 0, "%.*f", places, value);
    if (length <= 0) return "0";
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), "%.*f", places, value);
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") return "0";
    return text;
}

}  // namespace orvo
