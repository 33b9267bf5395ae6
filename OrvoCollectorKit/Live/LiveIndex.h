#pragma once
#include <cstdint>
#include <string>

#include "OrvoCollectorKit/Live/LiveRecords.h"

namespace orvo {

// The search side of live search, as the relay reaches it.
class LiveIndex {
public:
    virtual ~LiveIndex() = default;

    // Throws FTSGrammar::Refusal when the text is not a valid query.
    virtual void validate(const std::string& text) const = 0;
    // Throws what the index throws (a refusal, a database error).
    virtual LiveSearchResult search(const std::string& text, std::int64_t limit) = 0;
    // The number of indexed items; 0 when they cannot be counted.
    virtual std::int64_t itemCount() = 0;
};

}  // namespace orvo
