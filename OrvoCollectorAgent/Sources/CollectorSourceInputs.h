#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

class ContactsAdapter;
class CalendarAdapter;
class NotesAdapter;
class PhotoLibraryAdapter;

// What the personal-data sources get besides their context: the platform's
// adapters (none under a fixture) and the chat
// exports to split.
struct CollectorSourceInputs {
    // No photo library exists on this platform: absent in a real run. Also
    // what the collector materializes photo entries from for their upload.
    std::shared_ptr<const PhotoLibraryAdapter> photos;
    // The Evolution Data Server's address books and calendars when it
    // answers (added by the platform, EvolutionDataServer::addStores);
    // absent otherwise. Thunderbird's own address books and calendars are
    // read besides (ThunderbirdAddressBooks); with neither, the kind is
    // reported as not found here.
    std::shared_ptr<const ContactsAdapter> contacts;
    std::shared_ptr<const CalendarAdapter> calendar;
    // Absent in a real run here: there is no Notes application to ask.
    std::shared_ptr<const NotesAdapter> notes;
    // The exports named on the command line.
    std::vector<std::string> whatsappExports;
    // The drop folder, listed again at every pass, so that an export dropped
    // while the agent runs is collected by its next pass (see
    // WhatsAppExportSource::dropFolder).
    std::optional<std::string> dropFolder;

    // The exports to split now: the named ones, then those found in the drop
    // folder at this moment (WhatsAppExportSource::dropped), repeats kept.
    std::vector<std::string> exportsNow() const;

    // The inputs of a real run: the given export paths and the drop folder.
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
