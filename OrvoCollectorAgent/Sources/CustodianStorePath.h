#pragma once
#include <optional>
#include <string>

namespace orvo {

// Where a store that another program's settings name (a Thunderbird
// profile or account folder outside Thunderbird's own folder, an Evolution
// list's custom file) is read: at its resolved path, when that path is the
// custodian's (owned by the home's owner) and no hard exclusion covers it,
// as written or resolved. A covered one is left out without an entry; one
// that is someone else's is refused with "EPERM"; one that does not resolve
// is refused with its errno name.
struct CustodianStorePath {
    enum class Verdict { read, excluded, refused };
    Verdict verdict = Verdict::refused;
    std::string path;  // resolved: where it is read
    std::string code;  // errno name of a refusal

    static CustodianStorePath of(const std::string& path, const std::string& home,
                                 const std::optional<std::string>& accountID);
};

}  // namespace orvo
