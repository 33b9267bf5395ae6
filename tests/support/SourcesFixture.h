#pragma once
// A custodian home for the personal-data sources, built by Python's own
// sqlite3 and zipfile (tests/support/make_sources_home.py): a Messages
// database with attachments and, when asked, a WhatsApp chat export, a Mail
// folder and a Notes database. Also
// usable by hand for an end-to-end pass:
//   python3 tests/support/make_sources_home.py --home <root>/Users/alice
//       --export <state>/Drop/WhatsApp/chat.zip
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvo::test {

struct SourcesHomeOptions {
    std::string variant = "full";  // full, no-attributed-body, no-handle, no-chat, no-attachments
    bool wal = false;               // the database in write-ahead-log mode
    std::optional<std::filesystem::path> exportPath;
    bool mail = false;   // a Mail folder with two messages and an attachment
    bool notes = false;  // a Notes database
};

// Builds the home and returns, by message row id, the row document that
// Python derives from the same rows (canonical JSON text).
std::map<std::string, std::string> makeSourcesHome(const std::filesystem::path& home,
                                                   const SourcesHomeOptions& options = {});

// The Python interpreter the peers run on.
std::string python3();

}  // namespace orvo::test
