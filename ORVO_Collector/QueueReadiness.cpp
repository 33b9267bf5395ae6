#include "ORVO_Collector/QueueReadiness.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorAgent/Store/MetaKeys.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"

namespace orvo {

QueueReadiness queueReadiness(const std::string& path) noexcept {
    std::error_code absent;
    if (!std::filesystem::exists(path, absent)) return QueueReadiness::absent;
    try {
        // Read only and without waiting: a reader of a WAL database waits for
        // nobody, unless the file is locked whole.
        SQLiteDatabase db(path, true);
        sqlite3_busy_timeout(db.handle(), 0);
        const auto rows = db.query("SELECT value FROM meta WHERE key = ?", {SQLiteValue(MetaKeys::schemaVersion)});
        std::optional<std::int64_t> version;
        if (!rows.empty() && !rows[0].empty())
            if (const auto* text = rows[0][0].ifText()) version = CollectorStore::parseInteger(*text);
        db.close();
        return version && *version >= CollectorStore::schemaVersion ? QueueReadiness::ready : QueueReadiness::moving;
    } catch (const SQLiteError& error) {
        const int primary = error.code() & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? QueueReadiness::moving : QueueReadiness::ready;
    } catch (const std::exception&) {
        return QueueReadiness::ready;
    }
}

}  // namespace orvo
