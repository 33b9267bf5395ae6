#include "ORVO_Collector/PermissionRow.h"

#include <array>

namespace orvo {

namespace {

struct CatalogueEntry {
    const char* id;
    const char* title;
    const char* why;
    const char* settingsURL;
};

constexpr std::array<CatalogueEntry, 5> entries{{
    {"full_disk", "Full Disk Access",
     "Needed to copy your Messages and Mail. Files in your folders do not need it.",
     "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
    {"photos", "Photos", "Only if the firm's scope names your photo library.",
     "x-apple.systempreferences:com.apple.preference.security?Privacy_Photos"},
    {"contacts", "Contacts", "Only if the firm's scope names your contacts.",
     "x-apple.systempreferences:com.apple.preference.security?Privacy_Contacts"},
    {"calendar", "Calendars", "Only if the firm's scope names your calendars.",
     "x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars"},
    {"automation", "Notes (Automation)", "Only if the firm's scope names your notes.",
     "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
}};

}  // namespace

std::vector<PermissionRow> PermissionRow::catalogue(const PermissionMap& values) {
    std::vector<PermissionRow> rows;
    rows.reserve(entries.size());
    for (const CatalogueEntry& entry : entries) {
        const auto found = values.find(entry.id);
        rows.push_back(PermissionRow{entry.id, entry.title, entry.why,
                                     found != values.end() ? found->second : PermissionStatus::notDetermined,
                                     std::string(entry.settingsURL)});
    }
    return rows;
}

}  // namespace orvo
