#include "ORVO_Collector/QueueReadiness.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/MetaKeys.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"

namespace orvo {

namespace {

QueueReadiness look(const std::string& path, const CollectorLog* log) noexcept {
    std::error_code absent;
    if (!std::filesystem::exists(path, absent)) return QueueReadiness::absent;
    // Only a failure to read the file at all is unreadable: one the log is
    // told of, since the window then says nothing of the queue either way.
    const auto unreadable = [log] {
        if (log) logCaught(*log, "app.queue_unread", {{"step", CollectorLogValue::code("readiness")}});
        return QueueReadiness::unreadable;
    };
    try {
        // Read only and without waiting: a reader of a WAL database waits for
        // nobody, unless the file is locked whole.
        SQLiteDatabase db(path, true);
        sqlite3_busy_timeout(db.handle(), 0);
        std::optional<std::int64_t> version;
        // A database without its tables yet is a queue still to be made.
        if (!db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'").empty()) {
            const auto rows = db.query("SELECT value FROM meta WHERE key = ?", {SQLiteValue(MetaKeys::schemaVersion)});
            if (!rows.empty() && !rows[0].empty())
                if (const auto* text = rows[0][0].ifText()) version = CollectorStore::parseInteger(*text);
        }
        db.close();
        return version && *version >= CollectorStore::schemaVersion ? QueueReadiness::ready : QueueReadiness::moving;
    } catch (const SQLiteError& error) {
        const int primary = error.code() & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return QueueReadiness::moving;
        return unreadable();
    } catch (const std::exception&) {
        return unreadable();
    }
}

}  // namespace

QueueReadiness queueReadiness(const std::string& path) noexcept { return look(path, nullptr); }

QueueReadiness queueReadiness(const std::string& path, const CollectorLog& log) noexcept { return look(path, &log); }

}  // namespace orvo
