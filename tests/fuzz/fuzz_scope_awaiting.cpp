// The scope that waits for the custodian, and why the agent could not start,
// as another program (or a damaged queue) left them in the queue's meta rows:
// any text reads as a waiting scope or as none, a scope read is written back
// as the same scope, and the words read are the words stored.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <algorithm>

#include "OrvoCollectorAgent/Store/CollectorStore.h"

namespace {

struct Queue {
    std::filesystem::path folder;
    std::unique_ptr<orvo::CollectorStore> store;
    sqlite3* raw = nullptr;

    Queue() {
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-scope-awaiting-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        store = std::make_unique<orvo::CollectorStore>((folder / "queue.sqlite").string());
        if (sqlite3_open((folder / "queue.sqlite").c_str(), &raw) != SQLITE_OK) std::abort();
        sqlite3_busy_timeout(raw, 5000);
    }
    ~Queue() {
        sqlite3_close(raw);
        store->close();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void put(const char* key, std::string_view value) const {
        sqlite3_stmt* upsert = nullptr;
        if (sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", -1, &upsert, nullptr) !=
            SQLITE_OK)
            std::abort();
        sqlite3_bind_text(upsert, 1, key, -1, SQLITE_STATIC);
        // An empty view may have no data pointer, which SQLite would bind as NULL.
        sqlite3_bind_text(upsert, 2, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(upsert) != SQLITE_DONE) std::abort();
        sqlite3_finalize(upsert);
    }
};

}  // namespace

// The input: the version's text, 0x1F, the digest's text, 0x1F, the words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Queue queue;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t first = std::min(text.find('\x1f'), text.size());
    const std::string_view rest = first < text.size() ? text.substr(first + 1) : std::string_view();
    const std::size_t second = std::min(rest.find('\x1f'), rest.size());
    const std::string_view words = second < rest.size() ? rest.substr(second + 1) : std::string_view();
    queue.put(orvo::MetaKeys::scopeAwaitingVersion, text.substr(0, first));
    queue.put(orvo::MetaKeys::scopeAwaitingDigest, rest.substr(0, second));
    queue.put(orvo::MetaKeys::agentStartFailure, words);

    // Text with a NUL byte is SQLite's to cut, and the store reads text that
    // is not UTF-8 with U+FFFD in its place: only ASCII reads back byte for byte.
    const auto ascii = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    const bool whole = text.find('\0') == std::string_view::npos;
    const std::optional<orvo::ScopeAwaiting> waiting = queue.store->scopeAwaiting();
    if (waiting) {
        if (waiting->digest.empty() || (whole && ascii(rest.substr(0, second)) && waiting->digest != rest.substr(0, second)))
            std::abort();
        queue.store->recordScopeAwaiting(*waiting);
        if (queue.store->scopeAwaiting() != waiting) std::abort();
    }
    const std::optional<std::string> failure = queue.store->agentStartFailure();
    if (!failure || (whole && ascii(words) && *failure != words)) std::abort();
    queue.store->clearScopeAwaiting();
    if (queue.store->scopeAwaiting()) std::abort();
    return 0;
}
