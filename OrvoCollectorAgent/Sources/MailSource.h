#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Sources/RFC822.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"

namespace orvo {

// Mail's local store under the home folder: a snapshot of each version's
// "Envelope Index", and every ".emlx" message staged as a bare RFC 822
// message beside a "cache" entry for the file itself. Then the stores of
// Linux mail clients (LocalMailStores), whose messages are staged alike.
struct MailSource {
    SourceContext context;

    static constexpr std::string_view provider = "apple_mail";

    std::string mailRoot() const;

    // Whether a mail client this source reads keeps a store under `home`
    // (LocalMailStores::anyStore, whose table holds every place): with none
    // there is no mail store on this computer.
    static bool anyStore(const std::string& home, const FileSystemSource* fs);

    // Throws only when a snapshot fails with an error other than a
    // FileSystemError.
    SourceOutput collect() const;
    // The Apple Mail layout alone.
    SourceOutput collectAppleMail() const;

    std::optional<std::string> folderErrorCode(const std::string& path) const;
    void walkMessages(const std::string& root, const std::string& skip, SourceOutput& output) const;
    void collectMessage(const std::string& path, const FileInfo& info, SourceOutput& output) const;
    // The digest of the copied bytes and their first 256 KiB; none when the
    // copy failed or the file changed (or is not the walked file) meanwhile.
    std::optional<std::pair<std::string, std::string>> stageMessage(const std::string& path, std::int64_t offset,
                                                                    std::int64_t length, const std::string& staged,
                                                                    const FileInfo& walked) const;
    std::vector<std::string> attachmentFiles(const std::string& folder) const;

    // Whether a message falls outside the walk's inclusive day bounds: the UTC
    // day of its "sent" time, else of its "received" time (neither: inside).
    static bool outsideDayWindow(const SourceContext& context, const std::map<std::string, std::string>& times);
    // The message record's "from", "to" and "cc" address lists, in that order.
    static JSONObject addressRecord(const RFC822::HeaderList& headers);
    // Adds the decoded "subject" and the raw "date_header", where present.
    static void addSubjectAndDate(JSONObject& record, const RFC822::HeaderList& headers,
                                  const std::optional<std::string>& dateText);
};

}  // namespace orvo
