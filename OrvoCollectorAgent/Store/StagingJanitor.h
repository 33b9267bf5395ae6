#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorLog.h"

namespace orvo {

// Deletes the staged copies (converted or frozen content written into the
// staging folder) that no entry needs any more, and nothing else: a path
// outside the staging folder, such as the custodian's own walked file, is
// never touched. The staging folder is resolved once per call and every
// deletion is made relative to folder descriptors opened from it downwards
// without following links, so a link placed in staging (or swapped in for
// a folder while we work) is removed as a link, never followed out.
class StagingJanitor {
public:
    explicit StagingJanitor(std::string root) : root_(std::move(root)) {}

    const std::string& root() const noexcept { return root_; }

    // Deletes the staged copy of each listed entry that is final (verified or
    // not_frozen); returns how many files it deleted. Never throws: when the
    // rows cannot be read nothing is deleted (the sweep does it later), and
    // the failure is told to `log`.
    std::size_t release(const std::vector<std::string>& entryIDs, CollectorStore& store,
                        const CollectorLog& log = {}) const noexcept;

    // Deletes every file under the staging folder that no entry needs
    // (CollectorStore::contentRefsInUse), and the folders this leaves empty;
    // the staging folder itself stays. Returns how many files it deleted.
    // Throws the store's SQLiteError when the needed list cannot be read;
    // nothing is deleted then.
    std::size_t sweep(CollectorStore& store) const;

    // realpath of `root`; none when it does not resolve or resolves to "/".
    static std::optional<std::string> realRoot(const std::string& root);
    // The path with its folder part resolved by realpath and its last
    // component kept as written (a link in staging stands for itself). None
    // when the last component is empty, "." or "..", or the folder does not
    // resolve.
    static std::optional<std::string> canonicalPath(const std::string& path);

private:
    std::string root_;
};

}  // namespace orvo
