#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// What the personal-data sources get besides their context: the platform's
// adapters (none under a fixture) and the chat exports to split.
struct CollectorSourceInputs {
    std::vector<std::string> whatsappExports;

    // The exports found in the drop folder (regular files ending ".zip", by
    // name), followed by the given paths.
    static CollectorSourceInputs live(const std::optional<std::string>& dropFolder,
                                      const std::vector<std::string>& exportPaths);
    // Only the given paths, no adapter.
    static CollectorSourceInputs fixture(const std::vector<std::string>& exportPaths);
};

}  // namespace orvo
