#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SourceOutput.h"
#include "OrvoCollectorKit/Wire/Bytes.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The Messages history: a snapshot of "chat.db" declared as "cache" entries,
// one derived JSON row document per message, and a "file" entry per
// attachment, read in place.
struct MessagesSource {
    SourceContext context;

    static constexpr std::string_view provider = "imessage";
    static constexpr std::string_view rowSpec = "quintar-imessage-row/1";
    static constexpr std::string_view databaseMime = "application/vnd.sqlite3";

    // One row of the message query. Integer cells that are absent, or reals
    // that are not finite or lie beyond the 64-bit range, read as absent.
    struct MessageRow {
        std::int64_t rowid = 0;
        std::string guid;
        std::optional<std::string> text;
        std::optional<Bytes> attributedBody;
        std::optional<std::string> service;
        std::int64_t date = 0;
        std::int64_t dateRead = 0;
        std::int64_t dateDelivered = 0;
        bool isFromMe = false;
        std::optional<std::string> handle;
        std::optional<std::string> chatGUID;
        std::optional<std::string> chatIdentifier;

        // From the query's 12 cells, in the order of the fields.
        static MessageRow fromCells(const SQLiteRow& cells);
        bool operator==(const MessageRow&) const = default;
    };

    struct AttachmentRow {
        std::int64_t rowid = 0;
        std::string guid;
        std::optional<std::string> filename;
        std::optional<std::string> mimeType;
        std::optional<std::string> transferName;
        std::optional<std::int64_t> totalBytes;
        std::int64_t createdDate = 0;

        bool operator==(const AttachmentRow&) const = default;
    };

    // home + "/Library/Messages/chat.db".
    std::string storePath() const;

    // Throws what the snapshot's database, the staging folder or a row
    // document's write throws; a database that cannot be copied is reported
    // as one refused entry instead.
    SourceOutput collect() const;

    // Attachments by message row id, in row-id order; empty without the
    // attachment tables.
    static std::map<std::int64_t, std::vector<AttachmentRow>> attachmentsByMessage(SQLiteDatabase& db);
    static std::vector<MessageRow> messageRows(SQLiteDatabase& db);
    // The query texts for the columns that the tables have.
    static std::string attachmentQuery(SQLiteDatabase& db);
    static std::string messageQuery(SQLiteDatabase& db);

    // The canonical JSON row document and the entry's record.
    static std::pair<std::string, JSONValue> rowDocument(const MessageRow& row,
                                                         const std::vector<std::string>& attachmentGUIDs,
                                                         const std::string& cacheEntryID);
};

}  // namespace orvo
