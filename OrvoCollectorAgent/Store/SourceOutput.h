#pragma once
#include <compare>
#include <map>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// Items a source could not list this time because their store, folder or
// list was refused, not found or answered nothing it can be trusted with:
// those of `provider` whose locators begin with `prefix`. Only a reason the
// ledger gives for items the walk did not list ("could not be read", naming
// the prefix); no item is ever said gone.
struct UnlistedItems {
    std::string provider;
    std::string prefix;

    auto operator<=>(const UnlistedItems&) const = default;
};

// An item a source met in a place it read whole but did not list (a date
// window or another scope filter left it out): outside the scope or its
// dates now, never gone.
struct SeenItem {
    std::string provider;
    std::string locator;

    auto operator<=>(const SeenItem&) const = default;
};

// What one personal-data source returns for a walk: its entries in the order
// it produced them, the staged content path of each entry whose content it
// staged (by entry id), and the items it could not list. An empty output has
// none of them. Defined with the store, which records it, so that the
// sources above can hand it in.
//
// `places` gives, by entry id, the key of the store, folder or list that
// held the item (a text the source makes, the same at every pass for the
// same place, and apart from every other source's); `readWhole` names the
// places this source read whole in this walk, every item they hold listed
// (an earlier release's offset-located mbox message is taken over only by
// content listed anew in its place read whole). A place read whole whose
// items a window left out in part is named too, with the items it left out
// in `seenNotListed`. Nothing here ever says an item gone.
//
// `placePaths` is never recorded nor looked at: a path after the walk
// proves nothing of what the walk saw. Sources still fill it.
struct SourceOutput {
    std::vector<ManifestEntry> entries;
    std::map<std::string, std::string> contentRefs;
    std::vector<UnlistedItems> unlisted{};
    std::map<std::string, std::string> places{};
    std::vector<std::string> readWhole{};
    std::vector<SeenItem> seenNotListed{};
    std::map<std::string, std::string> placePaths{};

    // Nothing at all: no entry, nor anything said of a place.
    bool empty() const noexcept {
        return entries.empty() && contentRefs.empty() && unlisted.empty() && places.empty() && readWhole.empty() &&
               seenNotListed.empty() && placePaths.empty();
    }

    bool operator==(const SourceOutput&) const = default;
};

}  // namespace orvo
