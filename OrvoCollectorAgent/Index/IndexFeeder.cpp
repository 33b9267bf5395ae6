/*
 * Turns manifest entries into on-device index items and hands them to a write batch. For each
 * entry, build decides whether it is indexed and from which path. It reads text by a rule of the
 * entry's kind, or else from a worker outcome passed in, or by extracting it itself. It then adds
 * a title, a primary time and the sender and recipient parties. workerRequest opens ahead of time
 * the file a worker request needs, and its outcome comes back through the second item overload. A
 * failure is logged and drops only that entry.
 */
#include "OrvoCollectorAgent/Index/IndexFeeder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/HTMLText.h"
#include "OrvoCollectorAgent/Index/TextExtractor.h"
#include "OrvoCollectorKit/Formats/HandedFile.h"
#include "OrvoCollectorKit/Wire/CaughtFailure.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

// Only a string member counts: a missing record, a missing member or one of another JSON type all
// give nothing.
std::optional<std::string> recordString(const std::optional<JSONValue>& record, std::string_view name) {
    if (!record) return std::nullopt;
    const JSONValue* v = record->member(name);
    if (!v) return std::nullopt;
    if (const std::string* s = v->ifString()) return *s;
    return std::nullopt;
}

// For example, "/a/b.pdf" gives "b.pdf". A path with no slash is returned whole, and one ending in
// '/' gives an empty name.
std::string lastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A message row file: small JSON; read whole but never beyond the plain-text limit.
std::optional<std::string> messageText(const std::string& path) {
    const std::optional<std::string> read = HandedFile::readWhole(path, TextExtractor::maxPlainBytes);
    // Only JCSError is caught here; any other exception reaches build's catch, which drops the
    // entry.
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    try {
        const JSONValue row = JCS::parse(bytes);
        if (const JSONValue* text = row.member("text"))
            if (const std::string* s = text->ifString()) return *s;
    } catch (const JCSError&) {
        // A row that is not JSON has no text of its own.
    }
    return std::nullopt;
}

// Candidate time names in order of preference; build takes the first one present in the entry's
// times.
std::vector<std::string_view> timeNames(std::string_view kind) {
    if (kind == "mail" || kind == "message") return {"sent", "received"};
    if (kind == "photo") return {"captured", "birthtime"};
    if (kind == "calendar_event") return {"start"};
    return {"mtime"};
}

bool isTrimmedSpace(char c) { return c == ' ' || c == '\t'; }

// Kinds whose text is read here by a rule of their own, never by the worker.
bool readHere(const std::string& kind) {
    // Must name the same kinds as build's own branches: workerRequest sends none of these to the
    // worker, and build ignores any outcome for them.
    return kind == "note" || kind == "message" || kind == "contact" || kind == "calendar_event" || kind == "mail" ||
           kind == "chat_export";
}

// Whether the entry is indexed at all, and where its content is read.
std::optional<std::string> indexedPath(const ManifestEntry& entry, const std::optional<std::string>& contentPath) {
    // Cache entries, entries not observed as present and entries carrying any flag other than
    // derived are not indexed.
    if (entry.source.kind == "cache" || entry.observation != "present") return std::nullopt;
    for (EntryFlag flag : entry.flags)
        if (flag != EntryFlag::derived) return std::nullopt;
    // A content path from contentRefs wins. Otherwise only an absolute locator can be read, so an
    // entry with a relative locator is not indexed.
    if (contentPath) return *contentPath;
    if (entry.locator.starts_with("/")) return entry.locator;
    return std::nullopt;
}

std::string documentName(const ManifestEntry& entry) {
    const std::optional<JSONValue>& record = entry.record;
    return recordString(record, "original_filename")
        .value_or(recordString(record, "transfer_name").value_or(lastComponent(entry.locator)));
}

}  // namespace

std::optional<std::string> IndexFeeder::extracted(const std::string& path, const std::string& name,
                                                  const ManifestEntry& entry) const {
    // Without a worker, PDFs give no text here: Poppler is loaded by the worker alone.
    if (!worker_) return TextExtractor::extractWith(path, name, entry.mime, ocr_, nullptr);
    // Entries with no recognised format are dropped before any file is opened.
    if (TextExtractor::format(name, entry.mime) == TextExtractor::Format::none) return std::nullopt;
    // O_NONBLOCK keeps opening a FIFO from blocking. fstat then checks the type, so only regular
    // files go to the worker.
    const int fd = HandedFile::openForReading(path, O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // If fstat fails, st stays zeroed, so the entry is neither regular nor a folder and gives no
    // text.
    const bool folder = !regular && S_ISDIR(st.st_mode);
    std::optional<ExtractionWorker::Outcome> outcome;
    // extract only borrows the descriptor, so it is closed here once the outcome is back.
    if (regular) outcome = worker_->extract(fd, name, entry.mime);
    ::close(fd);
    // A rich-text package is a folder: its RTF is read here by the bounded
    // RTF reader, which neither Poppler nor Tesseract is part of.
    if (folder) return TextExtractor::attributedText(path);
    if (!outcome) return std::nullopt;
    return textOf(std::move(*outcome), entry);
}

std::optional<std::string> IndexFeeder::textOf(ExtractionWorker::Outcome outcome, const ManifestEntry& entry) const {
    // overLimit and unavailable give no text but are reported through notice_, with the limit's
    // name or "unavailable". Text is cut by limitText.
    switch (outcome.status) {
        case ExtractionWorker::Status::text: return TextExtractor::limitText(std::move(*outcome.text));
        case ExtractionWorker::Status::none: return std::nullopt;
        case ExtractionWorker::Status::overLimit:
            if (notice_) notice_(entry.entryId, outcome.limit);
            return std::nullopt;
        case ExtractionWorker::Status::unavailable:
            if (notice_) notice_(entry.entryId, "unavailable");
            return std::nullopt;
    }
    return std::nullopt;
}

OnDeviceIndex::Party IndexFeeder::parseParty(std::string_view text) {
    OnDeviceIndex::Party party;
    const std::size_t lt = text.rfind('<'), gt = text.rfind('>');
    // Name-and-address form, using the last '<' and a '>' after it: `"A B" <x@y>` gives the name A
    // B and the address x@y. Spaces and quotes around the name are stripped, and an empty name is
    // left unset.
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
        std::string_view name = text.substr(0, lt);
        while (!name.empty() && (name.front() == ' ' || name.front() == '"')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.remove_suffix(1);
        if (!name.empty()) party.name = std::string(name);
        party.address = std::string(text.substr(lt + 1, gt - lt - 1));
        return party;
    }
    // With no angle brackets, text holding '@' becomes a bare address trimmed of spaces and tabs;
    // anything else becomes the name, untrimmed.
    if (text.find('@') != std::string_view::npos) {
        std::string_view a = text;
        while (!a.empty() && isTrimmedSpace(a.front())) a.remove_prefix(1);
        while (!a.empty() && isTrimmedSpace(a.back())) a.remove_suffix(1);
        party.address = std::string(a);
        return party;
    }
    party.name = std::string(text);
    return party;
}

std::vector<OnDeviceIndex::Party> IndexFeeder::parties(const JSONValue& record, std::string_view member) {
    std::vector<OnDeviceIndex::Party> out;
    const JSONValue* v = record.member(member);
    // A missing or non-array member gives no parties; non-string elements are skipped.
    if (!v || !v->isArray()) return out;
    for (const JSONValue& element : v->asArray())
        if (const std::string* s = element.ifString()) out.push_back(parseParty(*s));
    return out;
}

std::optional<IndexFeeder::WorkerRequest> IndexFeeder::workerRequest(
    const ManifestEntry& entry, const std::optional<std::string>& contentPath) const noexcept {
    try {
        // These checks mirror build's path for worker-read kinds, so a request is made only for an
        // entry whose text build would take from the outcome.
        if (!worker_ || readHere(entry.source.kind)) return std::nullopt;
        const std::optional<std::string> path = indexedPath(entry, contentPath);
        if (!path) return std::nullopt;
        std::string name = documentName(entry);
        if (TextExtractor::format(name, entry.mime) == TextExtractor::Format::none) return std::nullopt;
        FileDescriptor file(HandedFile::openForReading(*path, O_NONBLOCK));
        struct stat st {};
        // Only regular files get a request. A folder such as a rich-text package is left to
        // extracted(), which reads folders when the item is built without an outcome.
        if (!file.isOpen() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        const int fd = file.get();
        // The request's fd is borrowed from `file`, which owns the descriptor and is returned
        // beside it, so the WorkerRequest must outlive the worker's reply.
        return WorkerRequest{ExtractionWorker::Request{fd, std::move(name), entry.mime}, std::move(file)};
    } catch (const std::exception&) {
        // no room for the request: the item is built alone, as without one
        return std::nullopt;
    }
}

std::optional<OnDeviceIndex::Item> IndexFeeder::item(const ManifestEntry& entry,
                                                     const std::optional<std::string>& contentPath,
                                                     const CollectorLog& log) const noexcept {
    return build(entry, contentPath, nullptr, log);
}

std::optional<OnDeviceIndex::Item> IndexFeeder::item(const ManifestEntry& entry,
                                                     const std::optional<std::string>& contentPath,
                                                     ExtractionWorker::Outcome extraction,
                                                     const CollectorLog& log) const noexcept {
    return build(entry, contentPath, &extraction, log);
}

std::optional<OnDeviceIndex::Item> IndexFeeder::build(const ManifestEntry& entry,
                                                      const std::optional<std::string>& contentPath,
                                                      ExtractionWorker::Outcome* extraction,
                                                      const CollectorLog& log) const noexcept {
    try {
        const std::string& kind = entry.source.kind;
        const std::optional<std::string> indexed = indexedPath(entry, contentPath);
        if (!indexed) return std::nullopt;
        const std::string& path = *indexed;

        const std::optional<JSONValue>& record = entry.record;
        std::string name = documentName(entry);

        std::optional<std::string> text;
        if (kind == "note") {
            if (auto raw = TextExtractor::readPlain(path)) text = HTMLText::strip(*raw);
        } else if (kind == "message") {
            text = messageText(path);
        } else if (kind == "contact" || kind == "calendar_event" || kind == "mail" || kind == "chat_export") {
            text = TextExtractor::readPlain(path);
        } else if (extraction) {
            text = textOf(std::move(*extraction), entry);
        } else {
            text = extracted(path, name, entry);
        }

        std::optional<std::string> title;
        if (kind == "mail") title = recordString(record, "subject");
        else if (kind == "note") title = recordString(record, "name");
        else if (kind == "calendar_event") title = recordString(record, "title");
        else if (kind == "contact") title = recordString(record, "fn");
        else if (kind != "message") title = name;

        // With no text, the title stands in, so a photo whose extraction gave nothing is still
        // found by its name. A message has no title, so one without text is not indexed.
        if (!text) text = title;
        if (!text) return std::nullopt;

        std::optional<std::string> primaryTime;
        if (entry.times) {
            for (std::string_view timeName : timeNames(kind)) {
                const auto it = entry.times->values.find(std::string(timeName));
                if (it == entry.times->values.end()) continue;
                // The first name present decides, even when its value is "unavailable": then no
                // primary time is set and later names are not consulted. For example, a mail with
                // sent unavailable and received set gets none.
                if (it->second != "unavailable") primaryTime = it->second;
                break;
            }
        }

        std::vector<OnDeviceIndex::Party> from, to;
        if (record) {
            from = parties(*record, "from");
            to = parties(*record, "to");
            for (OnDeviceIndex::Party& p : parties(*record, "cc")) to.push_back(std::move(p));
            if (kind == "message") {
                if (const std::optional<std::string> handle = recordString(record, "handle")) {
                    OnDeviceIndex::Party party;
                    // The handle is an address when it holds '@', else a name. It is the recipient
                    // of a message from me and the sender otherwise.
                    if (handle->find('@') != std::string::npos) party.address = *handle;
                    else party.name = *handle;
                    const JSONValue* fromMe = record->member("is_from_me");
                    // is_from_me must be a JSON true; a missing or non-boolean member counts as
                    // not from me.
                    const bool mine = fromMe && fromMe->ifBool() && *fromMe->ifBool();
                    (mine ? to : from).push_back(std::move(party));
                }
            }
        }

        return OnDeviceIndex::Item{entry.locator, entry.entryId, kind,          entry.source.provider,
                                   entry.locator, title,         primaryTime,   entry.size,
                                   entry.sha256,  std::move(from), std::move(to), std::move(*text)};
    } catch (...) {
        logCaught(log, "index.item_failed", {{"entry", CollectorLogValue::id(entry.entryId)}});
        return std::nullopt;
    }
}

std::int64_t OnDeviceIndex::ingest(const std::vector<ManifestEntry>& entries,
                                   const std::map<std::string, std::string>& contentRefs,
                                   const IndexFeeder& feeder) noexcept {
    // Returns what the batch reports written after the flush, not the count the inner ingest
    // handed.
    Batch batch(*this);
    ingest(entries, contentRefs, feeder, batch);
    batch.flush();
    return batch.written();
}

std::int64_t OnDeviceIndex::ingest(const std::vector<ManifestEntry>& entries,
                                   const std::map<std::string, std::string>& contentRefs, const IndexFeeder& feeder,
                                   Batch& batch) noexcept {
    // Items are built here without the lock; the batch takes it only to write.
    std::int64_t handed = 0;
    for (const ManifestEntry& entry : entries) {
        try {
            // Removed entries are deleted by locator and build no item; they are not counted in
            // the return.
            if (entry.observation == "removed") {
                batch.remove(entry.locator);
                continue;
            }
            std::optional<std::string> contentPath;
            // contentRefs is keyed by entry id and gives the path to read the entry's content
            // from.
            if (const auto it = contentRefs.find(entry.entryId); it != contentRefs.end()) contentPath = it->second;
            std::optional<Item> item = feeder.item(entry, contentPath, log_);
            if (!item) continue;
            batch.upsert(std::move(*item), Clock::now());
            ++handed;
        } catch (...) {
            // one entry's failure is dropped; the batch goes on
            logCaught(log_, "index.feed_failed", {{"entry", CollectorLogValue::id(entry.entryId)}});
        }
    }
    return handed;
}

}  // namespace orvo
