#pragma once
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

class OCRAdapter;

// Turns walked manifest entries into index items: whether an entry is indexed
// at all, its text (extracted, or by a rule of its kind), title, primary time,
// senders and recipients. `OnDeviceIndex::ingest` applies a batch with it.
// The OCR adapter is borrowed: it must outlive the feeder.
class IndexFeeder {
public:
    explicit IndexFeeder(const OCRAdapter* ocr = nullptr) : ocr_(ocr) {}

    const OCRAdapter* ocr() const noexcept { return ocr_; }

    // The item of one entry, or none when the entry is not indexed. Never throws.
    std::optional<OnDeviceIndex::Item> item(const ManifestEntry& entry,
                                            const std::optional<std::string>& contentPath) const noexcept;

    // The string elements of the record's array member as parties.
    static std::vector<OnDeviceIndex::Party> parties(const JSONValue& record, std::string_view member);
    // One address text: "Name <address>", a bare address or a bare name.
    static OnDeviceIndex::Party parseParty(std::string_view text);

private:
    const OCRAdapter* ocr_;
};

}  // namespace orvo
