#include "OrvoCollectorAgent/Sources/PIMStoreFailure.h"

namespace orvo {

std::vector<ManifestEntry> refusedEntries(const std::vector<PIMStoreFailure>& failures, const std::string& entryKind,
                                          const std::string& provider, const SourceContext& context) {
    std::vector<ManifestEntry> out;
    for (const PIMStoreFailure& failure : failures)
        out.emplace_back(0, context.mintID(), "present", EntrySource{entryKind, provider}, failure.locator,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, Tier::T1, std::nullopt,
                         std::vector<EntryXattr>{}, std::nullopt,
                         JSONValue(JSONObject{{"error", JSONValue(failure.code)}}),
                         std::vector<EntryFlag>{EntryFlag::refused});
    return out;
}

}  // namespace orvo
