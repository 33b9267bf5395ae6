#include "OrvoCollectorAgent/Sources/PIMStoreFailure.h"

namespace orvo {

std::vector<ManifestEntry> refusedEntries(const std::vector<PIMStoreFailure>& failures, const std::string& entryKind,
                                          const std::string& provider, const SourceContext& context) {
    std::vector<ManifestEntry> out;
    for (const PIMStoreFailure& failure : failures)
      out.emplace_back(ManifestEntryFields{
          .entryId = context.mintID(),
          .observation = "present",
          .source = EntrySource{entryKind, provider},
          .locator = failure.locator,
          .tier = Tier::T1,
          .xattrs = std::vector<EntryXattr>{},
          .record = JSONValue(JSONObject{{"error", JSONValue(failure.code)}}),
          .flags = std::vector<EntryFlag>{EntryFlag::refused}});
    return out;
}

}  // namespace orvo
