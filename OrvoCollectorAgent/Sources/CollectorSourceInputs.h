#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

class ContactsAdapter;
class CalendarAdapter;

// What the personal-data sources get besides their context: the platform's
// adapters (none under a fixture, and none in this build yet) and the chat
// exports to split.
struct CollectorSourceInputs {
    // No contacts service exists on this platform: absent in a real run, so
    // the kind gives an empty output.
    std::shared_ptr<const ContactsAdapter> contacts;
    // No calendar service either: absent in a real run.
    std::shared_ptr<const CalendarAdapter> calendar;
    std::vector<std::string> whatsappExports;
    // The drop folder the exports were gathered from, if any (see
    // WhatsAppExportSource::dropFolder).
    std::optional<std::string> dropFolder;

    // The inputs of a real run: the given export paths, then the exports
    // found in the drop folder (WhatsAppExportSource::dropped), repeats kept.
    static CollectorSourceInputs live(const std::optional<std::string>& dropFolder,
                                      const std::vector<std::string>& exportPaths);
    static CollectorSourceInputs system(const std::optional<std::string>& dropFolder,
                                        const std::vector<std::string>& exportPaths) {
        return live(dropFolder, exportPaths);
    }
    // Only the given paths, no adapter.
    static CollectorSourceInputs fixture(const std::vector<std::string>& exportPaths);
};

}  // namespace orvo
