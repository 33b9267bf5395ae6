/*
 * Keeps the pending re-walk plan and the highest event id seen in the store, the plan's roots as a
 * canonical JSON array of strings and the id as decimal text. Each public method takes the store's
 * lock once and works through the *Locked helpers, so its read, fold and write happen under one
 * hold. `record` folds a batch in through RewalkPlan::folding; `markRewalked` clears what a
 * re-walk covered, or only part of it when events arrived meanwhile. Stored text that cannot be
 * read counts as nothing pending or no id, not as an error.
 */
#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"

#include <algorithm>
#include <charconv>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// Gives none when the text does not parse (JCSError is caught), is not an array, or holds any
// element that is not a string; "[]" gives an empty list.
std::optional<std::vector<std::string>> decodeRoots(const std::string& text) {
    try {
        const JSONValue value = JCS::parse(text);
        if (value.kind() != JSONValue::Kind::Array) return std::nullopt;
        std::vector<std::string> roots;
        for (const auto& element : value.asArray()) {
            const auto* s = element.ifString();
            if (!s) return std::nullopt;
            roots.push_back(*s);
        }
        return roots;
    } catch (const JCSError&) {
        return std::nullopt;
    }
}

// Canonical form, so the same roots in the same order always write the same text.
std::string encodeRoots(const std::vector<std::string>& roots) {
    JSONValue::Array array;
    array.reserve(roots.size());
    for (const auto& root : roots) array.emplace_back(root);
    return JCS::canonicalString(JSONValue::array(std::move(array)));
}

// JSON text holds only UTF-8, and a path that is not (a Linux name may be
// any bytes) would come back as another path. Such a plan is kept as one
// full re-walk instead, which loses nothing.
void keepEncodable(RewalkPlan& plan) {
    const bool encodable = std::all_of(plan.roots.begin(), plan.roots.end(),
                                       [](const std::string& r) { return UTF8::isValid(r); });
    // One root that is not UTF-8 turns the whole plan full, and the other roots are dropped with
    // it.
    if (!encodable) {
        plan.full = true;
        plan.roots.clear();
    }
}

}  // namespace

// Each scope root is trimmed once here, the same way markRewalked trims the re-walked roots, so
// the two compare in one form.
FileEventJournal::FileEventJournal(std::shared_ptr<CollectorStore> store, std::vector<std::string> scopeRoots)
    : store_(std::move(store)) {
    scopeRoots_.reserve(scopeRoots.size());
    for (const auto& root : scopeRoots) scopeRoots_.push_back(RewalkPlan::trimmed(root));
}

// Only the whole text as an unsigned decimal is taken: "", "-1", "12x" or a value above 2^64-1 all
// give none.
std::optional<std::uint64_t> FileEventJournal::lastEventIDLocked(const CollectorStore::Lock& held) const {
    const auto text = store_->fileEventRecordLocked(held).lastEventID;
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A stored full flag wins over any stored roots. Roots that fail to decode, or decode to an empty
// list, count as nothing pending.
std::optional<RewalkPlan> FileEventJournal::pendingPlanLocked(const CollectorStore::Lock& held) const {
    const CollectorStore::FileEventRecord stored = store_->fileEventRecordLocked(held);
    if (stored.full) return RewalkPlan{true, {}};
    const auto& text = stored.pendingRoots;
    auto roots = text ? decodeRoots(*text).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    if (roots.empty()) return std::nullopt;
    return RewalkPlan{false, std::move(roots)};
}

// Empty roots and an id of 0 are written as absent, so a later read gives none for both; an id of
// 0 cannot be told from no event.
void FileEventJournal::persistLocked(const CollectorStore::Lock& held, bool full,
                                     const std::vector<std::string>& roots, std::uint64_t lastEventID) const {
    store_->writeFileEventRecordLocked(held, full,
                                       roots.empty() ? std::nullopt : std::optional<std::string>(encodeRoots(roots)),
                                       lastEventID != 0 ? std::optional<std::uint64_t>(lastEventID) : std::nullopt);
}

std::optional<std::uint64_t> FileEventJournal::lastEventID() const {
    CollectorStore::Lock held(store_->lock());
    return lastEventIDLocked(held);
}

std::optional<RewalkPlan> FileEventJournal::pendingPlan() const {
    CollectorStore::Lock held(store_->lock());
    return pendingPlanLocked(held);
}

// `before` is the stored plan, or the empty one, compared with the folded plan after
// keepEncodable; a batch that only raises the event id returns false but still writes the new id.
bool FileEventJournal::record(const std::vector<FileChange>& changes) const {
    if (changes.empty()) return false;
    CollectorStore::Lock held(store_->lock());
    const auto loaded = pendingPlanLocked(held);
    const RewalkPlan before = loaded.value_or(RewalkPlan{});
    RewalkPlan after = RewalkPlan::folding(loaded, changes, scopeRoots_);
    keepEncodable(after);
    std::uint64_t last = lastEventIDLocked(held).value_or(0);
    // The maximum is kept, so a batch of lower ids never moves the stored id back.
    for (const auto& change : changes) last = std::max(last, change.eventID);
    persistLocked(held, after.full, after.roots, last);
    return after != before;
}

// Writes nothing when no plan is pending. When the stored id still equals `lastEventIDBefore`,
// `remaining` stays empty and the whole plan is cleared, a full one too.
void FileEventJournal::markRewalked(bool full, const std::vector<std::string>& roots,
                                    std::optional<std::uint64_t> lastEventIDBefore) const {
    CollectorStore::Lock held(store_->lock());
    const auto plan = pendingPlanLocked(held);
    if (!plan) return;
    const auto recorded = lastEventIDLocked(held);
    std::vector<std::string> remaining;
    if (recorded != lastEventIDBefore) {
        // Events arrived during the re-walk: keep what it did not cover.
        if (full || plan->full) return;
        std::vector<std::string> rewalked;
        rewalked.reserve(roots.size());
        for (const auto& root : roots) rewalked.push_back(RewalkPlan::trimmed(root));
        // The pending roots that the trimmed re-walked roots do not cover, as
        // RewalkPlan::uncovered judges, stay pending.
        remaining = RewalkPlan::uncovered(plan->roots, rewalked);
    }
    // Writes back the id as stored now, not the caller's, so the next markRewalked compares
    // against the newest one.
    persistLocked(held, false, remaining, recorded.value_or(0));
}

}  // namespace orvo
