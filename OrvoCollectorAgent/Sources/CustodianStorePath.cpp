#include "OrvoCollectorAgent/Sources/CustodianStorePath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"

namespace orvo {

CustodianStorePath CustodianStorePath::of(const std::string& path, const std::string& home,
                                          const std::optional<std::string>& accountID) {
    CustodianStorePath out;
    const ExclusionMatcher matcher(home, accountID, HardExclusions::rules());
    if (matcher.match(path)) {
        out.verdict = Verdict::excluded;
        return out;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        out.code = FileSystemError::fromErrno(errno).code();
        return out;
    }
    out.path = resolved;
    std::free(resolved);
    if (matcher.match(out.path)) {
        out.verdict = Verdict::excluded;
        return out;
    }
    struct stat homeStat {};
    struct stat owned {};
    if (::stat(home.c_str(), &homeStat) != 0 || ::stat(out.path.c_str(), &owned) != 0 ||
        owned.st_uid != homeStat.st_uid) {
        out.code = "EPERM";
        return out;
    }
    out.verdict = Verdict::read;
    return out;
}

}  // namespace orvo
