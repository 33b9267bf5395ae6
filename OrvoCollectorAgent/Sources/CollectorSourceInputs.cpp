#include "OrvoCollectorAgent/Sources/CollectorSourceInputs.h"

#include "OrvoCollectorAgent/Sources/WhatsAppExportSource.h"

namespace orvo {

CollectorSourceInputs CollectorSourceInputs::live(const std::optional<std::string>& dropFolder,
                                                  const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    inputs.whatsappExports = exportPaths;
    if (dropFolder) {
        const auto found = WhatsAppExportSource::dropped(*dropFolder);
        inputs.whatsappExports.insert(inputs.whatsappExports.end(), found.begin(), found.end());
        inputs.dropFolder = dropFolder;
    }
    return inputs;
}

CollectorSourceInputs CollectorSourceInputs::fixture(const std::vector<std::string>& exportPaths) {
    CollectorSourceInputs inputs;
    inputs.whatsappExports = exportPaths;
    return inputs;
}

}  // namespace orvo
