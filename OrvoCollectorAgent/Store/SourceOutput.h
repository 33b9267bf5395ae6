#pragma once
#include <compare>
#include <map>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// Items a source could not list this time because their store, folder or
// list was refused, not found or answered nothing it can be trusted with:
// those of `provider` whose locators begin with `prefix`. A refusal's own
// locator need not look like its items' (a mail folder is a path, its
// messages "mail:..."), so the source that knows both says it here; the
// ledger keeps such items as they were.
struct UnlistedItems {
    std::string provider;
    std::string prefix;

    auto operator<=>(const UnlistedItems&) const = default;
};

// What one personal-data source returns for a walk: its entries in the order
// it produced them, the staged content path of each entry whose content it
// staged (by entry id), and the items it could not list. An empty output has
// none of them. Defined with the store, which records it, so that the
// sources above can hand it in.
struct SourceOutput {
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> contentRefs;
    std::vector<UnlistedItems> unlisted{};

    bool operator==(const SourceOutput&) const = default;
};

}  // namespace orvo
