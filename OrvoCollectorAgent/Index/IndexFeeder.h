#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Index/ExtractionWorker.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

class OCRAdapter;
class ExtractionWorker;

// Turns walked manifest entries into index items: whether an entry is indexed
// at all, its text (extracted, or by a rule of its kind), title, primary time,
// senders and recipients. `OnDeviceIndex::ingest` applies a batch with it.
// The OCR adapter is borrowed: it must outlive the feeder.
//
// With an extraction worker, documents are read by it and never in this
// process; an item the worker cannot finish within its limits (or when no
// worker can start) is indexed by its name and metadata only, and `notice`
// hears of it once, with the entry id and the limit ("cpu", "memory",
// "output", "time", "crash", or "unavailable").
class IndexFeeder {
public:
    using Notice = std::function<void(const std::string& entryID, const std::string& limit)>;

    explicit IndexFeeder(const OCRAdapter* ocr = nullptr) : ocr_(ocr) {}
    IndexFeeder(std::shared_ptr<ExtractionWorker> worker, Notice notice)
        : ocr_(nullptr), worker_(std::move(worker)), notice_(std::move(notice)) {}

    const OCRAdapter* ocr() const noexcept { return ocr_; }
    const std::shared_ptr<ExtractionWorker>& worker() const noexcept { return worker_; }

    // The item of one entry, or none when the entry is not indexed. Never
    // throws: an entry that fails is told to `log` and not indexed.
    std::optional<OnDeviceIndex::Item> item(const ManifestEntry& entry, const std::optional<std::string>& contentPath,
                                            const CollectorLog& log = {}) const noexcept;

    // What the entry's document asks of the extraction worker, for a caller
    // that sends many to it at once: the request and the open file it names
    // (kept open until the outcome is in). None when the entry's text is not
    // the worker's to extract (then `item` finds it as it would alone).
    struct WorkerRequest {
        ExtractionWorker::Request request;
        FileDescriptor file;
    };
    std::optional<WorkerRequest> workerRequest(const ManifestEntry& entry,
                                               const std::optional<std::string>& contentPath) const noexcept;
    // The item as above, with the worker's outcome for its `workerRequest`
    // already in hand.
    std::optional<OnDeviceIndex::Item> item(const ManifestEntry& entry, const std::optional<std::string>& contentPath,
                                            ExtractionWorker::Outcome extraction,
                                            const CollectorLog& log = {}) const noexcept;

    // The string elements of the record's array member as parties.
    static std::vector<OnDeviceIndex::Party> parties(const JSONValue& record, std::string_view member);
    // One address text: "Name <address>", a bare address or a bare name.
    static OnDeviceIndex::Party parseParty(std::string_view text);

private:
    std::optional<std::string> extracted(const std::string& path, const std::string& name,
                                         const ManifestEntry& entry) const;
    // The text of a worker's outcome; a limit met is told to `notice_`.
    std::optional<std::string> textOf(ExtractionWorker::Outcome outcome, const ManifestEntry& entry) const;
    std::optional<OnDeviceIndex::Item> build(const ManifestEntry& entry, const std::optional<std::string>& contentPath,
                                             ExtractionWorker::Outcome* extraction,
                                             const CollectorLog& log) const noexcept;

    const OCRAdapter* ocr_;
    std::shared_ptr<ExtractionWorker> worker_;
    Notice notice_;
};

}  // namespace orvo
