#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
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

    // The item of one entry, or none when the entry is not indexed. Never
    // throws: an entry that fails is told to `log` and not indexed.
    std::optional<OnDeviceIndex::Item> item(const ManifestEntry& entry, const std::optional<std::string>& contentPath,
                                            const CollectorLog& log = {}) const noexcept;

    // The string elements of the record's array member as parties.
    static std::vector<OnDeviceIndex::Party> parties(const JSONValue& record, std::string_view member);
    // One address text: "Name <address>", a bare address or a bare name.
    static OnDeviceIndex::Party parseParty(std::string_view text);

private:
    std::optional<std::string> extracted(const std::string& path, const std::string& name,
                                         const ManifestEntry& entry) const;

    const OCRAdapter* ocr_;
    std::shared_ptr<ExtractionWorker> worker_;
    Notice notice_;
};

}  // namespace orvo
