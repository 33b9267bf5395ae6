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
    // Each export directly inside it is checked again when collected: the
    // folder as `dropped` checks it, the export a regular file of this user,
    // opened without following a link (others' write bits are taken away).
    // Anything else there, another user's file, a link, a named pipe or a
    // folder, is skipped with "whatsapp.export_skipped" in the log.
    std::optional<std::string> dropFolder;

    // "whatsapp_export", the splitter's provider.
    static const std::string& provider();

    // "<folder>/<name>" of every name in the folder whose lower-cased form ends
    // in ".zip", sorted by code point of the composed names; empty when the
    // folder cannot be listed. The folder is "Drop/WhatsApp" in the state
    // folder: it and "Drop" must be this user's folders that nobody else may
    // write, reached without following a link; otherwise nothing is listed.
    static std::vector<std::string> dropped(const std::string& folder);

    SourceOutput collect() const;
};

}  // namespace orvo
