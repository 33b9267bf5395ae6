#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"

namespace orvo {

// WhatsApp chat exports (ZIP files) dropped into the drop folder or named on
// the command line: found, filtered by the hard exclusions and handed to the
// export splitter, which reads and stages them. The scope's dates do not
// apply: an export is collected whole. Never fails.
struct WhatsAppExportSource {
    SourceContext context;
    std::vector<std::string> exports;
    // The drop folder. It lies in the system's own state folder, so an export
    // directly inside it is let past that one rule (the other rules still
    // apply); an export anywhere else under the state folder stays out.
    std::optional<std::string> dropFolder;

    // "whatsapp_export", the splitter's provider.
    static const std::string& provider();

    // "<folder>/<name>" of every name in the folder whose lower-cased form ends
    // in ".zip", sorted by code point of the composed names; empty when the
    // folder cannot be listed.
    static std::vector<std::string> dropped(const std::string& folder);

    SourceOutput collect() const;
};

}  // namespace orvo
