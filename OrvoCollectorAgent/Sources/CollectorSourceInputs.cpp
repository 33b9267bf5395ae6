#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvo {

CollectorSourceInputs CollectorSourceInputs::live(const std::optional<std::string>& dropFolder,
                                                  const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    if (dropFolder) {
        std::error_code error;
        std::vector<std::string> found;
        for (std::filesystem::directory_iterator it(*dropFolder, error), end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            std::error_code statError;
            if (path.extension() == ".zip" && it->is_regular_file(statError) && !it->is_symlink(statError))
                found.push_back(path.string());
        }
        std::sort(found.begin(), found.end());
        inputs.whatsappExports = std::move(found);
    }
    inputs.whatsappExports.insert(inputs.whatsappExports.end(), exportPaths.begin(), exportPaths.end());
    return inputs;
}

CollectorSourceInputs CollectorSourceInputs::fixture(const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    inputs.whatsappExports = exportPaths;
    return inputs;
}

}  // namespace orvo
