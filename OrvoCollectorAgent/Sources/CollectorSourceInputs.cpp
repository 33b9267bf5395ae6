#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"

#include "OrvoCollectorAgent/Sources/WhatsAppExportSource.h"

namespace orvo {

CollectorSourceInputs CollectorSourceInputs::live(const std::optional<std::string>& dropFolder,
                                                  const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    inputs.whatsappExports = exportPaths;
    inputs.dropFolder = dropFolder;
    return inputs;
}

std::vector<std::string> CollectorSourceInputs::exportsNow() const {
    std::vector<std::string> exports = whatsappExports;
    if (dropFolder) {
        const auto found = WhatsAppExportSource::dropped(*dropFolder);
        exports.insert(exports.end(), found.begin(), found.end());
    }
    return exports;
}

CollectorSourceInputs CollectorSourceInputs::fixture(const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    inputs.whatsappExports = exportPaths;
    return inputs;
}

}  // namespace orvo
