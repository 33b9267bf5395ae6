#include "OrvoCollectorAgent/Sources/SourceStaging.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <span>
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
        FileDescriptor dir(PrivateFile::openFolder(folder));
        PrivateFile::replaceAtomically(dir.get(), file, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    } catch (const FileSystemError& e) {
        throw StagingError(e.code());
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
