/*
 * Builds the rows of the permissions view. The catalogue row set comes from a fixed table filtered
 * by the probe's statuses. A folder row comes from a live access check on the path. The secret
 * store row comes from where the device key was found. Each builder returns a plain value and
 * touches no shared state.
 */
#include "ORVO_Collector/PermissionRow.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvo {

namespace {

// One fixed entry: `id` is the key looked up in the probe's map and also the row's id; `title` and
// `why` are the text the view shows.
struct CatalogueEntry {
    const char* id;
    const char* title;
    const char* why;
};

// The order of this table is the order `catalogue` returns.
constexpr std::array<CatalogueEntry, 5> entries{{
    {"full_disk", "Reading your files", "Needed to copy the files in the firm's scope with your account's rights."},
    {"photos", "Photos", "Only if the firm's scope names your photo library."},
    {"contacts", "Contacts", "Only if the firm's scope names your contacts."},
    {"calendar", "Calendars", "Only if the firm's scope names your calendars."},
    {"automation", "Notes", "Only if the firm's scope names your notes."},
}};

}  // namespace

std::vector<PermissionRow> PermissionRow::catalogue(const PermissionMap& values) {
    std::vector<PermissionRow> rows;
    for (const CatalogueEntry& entry : entries) {
        const auto found = values.find(entry.id);
        // A key the map lacks still yields a row: an empty map gives all five rows, each
        // notDetermined.
        const PermissionStatus status = found != values.end() ? found->second : PermissionStatus::notDetermined;
        if (status == PermissionStatus::notApplicable) continue;
        rows.push_back(PermissionRow{entry.id, entry.title, entry.why, status, std::nullopt});
    }
    return rows;
}

PermissionRow PermissionRow::folder(const std::string& shownPath, const std::string& path) {
    // Readable means listable: the walk needs to read and enter the folder.
    const bool readable = ::access(path.c_str(), R_OK | X_OK) == 0;
    // As the walk and status say it: not found, never "cannot read".
    if (!readable && (errno == ENOENT || errno == ENOTDIR)) {
        // errno is read straight after the failed access call: ENOENT is nothing at the path,
        // ENOTDIR is a file standing where a folder on the way should be. The id uses the shown
        // path, not the real one.
        PermissionRow row{"folder:" + shownPath, shownPath,
                          "Not found on this computer, so there is nothing in it to collect; the firm is told it "
                          "was not found.",
                          PermissionStatus::notApplicable, std::nullopt};
        row.notFound = true;
        return row;
    }
    // Any other failure to read (refused, for one) becomes a denied row with the "cannot read"
    // text.
    PermissionRow row{"folder:" + shownPath, shownPath,
                      readable ? "Your account can read this folder."
                               : "Your account cannot read this folder, so nothing in it is collected.",
                      readable ? PermissionStatus::granted : PermissionStatus::denied, std::nullopt};
    // Only a denied folder gets somewhere to look: its parent.
    if (!readable) {
        const std::size_t slash = path.find_last_of('/');
        // For example "/home/a/Docs" gives "/home/a"; "/Docs" (slash at 0) or a path with no slash
        // gives "/".
        row.settingsURL = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
    }
    return row;
}

// Starts granted with an empty reason; every case sets the reason, and only file and secretService
// stay granted.
PermissionRow PermissionRow::secretStore(SecretStorePlace place) {
    PermissionRow row{"secret_store", "Where the device key is kept", "", PermissionStatus::granted, std::nullopt};
    switch (place) {
        case SecretStorePlace::secretService:
            row.why = "Your desktop's keyring (Secret Service).";
            break;
        case SecretStorePlace::file:
            // Said as of the enrollment: a keyring may answer now.
            row.why = "A file only your account can read, in the collector's folder: no keyring could keep it when "
                      "this computer enrolled.";
            break;
        case SecretStorePlace::locked:
            row.why = "Your desktop's keyring, which is locked, so the collector cannot use its key. Unlock the "
                      "keyring (log out and back in), then check again.";
            row.status = PermissionStatus::denied;
            break;
        case SecretStorePlace::noAnswer:
            row.why = "Your desktop's keyring, which did not answer, so the collector cannot use its key. Log in to "
                      "your desktop, then check again.";
            row.status = PermissionStatus::denied;
            break;
        case SecretStorePlace::unreadable:
            row.why = "The key could not be read from this computer's keyring or the collector's folder.";
            row.status = PermissionStatus::denied;
            break;
        case SecretStorePlace::none:
            row.why = "No device key is kept on this computer.";
            row.status = PermissionStatus::denied;
            break;
    }
    return row;
}

}  // namespace orvo
