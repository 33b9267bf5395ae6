#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The firm's scope document exactly as received, so that its digest is
// recomputed over the very value that arrived. The accessors never fail: what
// lacks the expected form reads as absent, false or empty.
struct ScopeDocument {
public:
    struct DateRange {
        std::optional<std::string> start;
        std::optional<std::string> end;
        bool operator==(const DateRange&) const = default;
    };

    JSONValue value;

    ScopeDocument() = default;
    explicit ScopeDocument(JSONValue document) : value(std::move(document)) {}

    // The integer under "version".
    std::optional<std::int64_t> version() const;
    // The roots of the "fs" sources, in order, as written (repeats kept).
    std::vector<std::string> sources() const;
    // The roots of the "fs" exclusions, by the same rule.
    std::vector<std::string> excludes() const;
    // Whether some source names this provider (case-sensitive).
    bool includesProvider(std::string_view provider) const;
    // "date_range" texts, unchecked.
    DateRange dateRange() const;

    // The document itself, no wrapper.
    JSONValue toJSON() const { return value; }
    static ScopeDocument fromJSON(const JSONValue& value) { return ScopeDocument(value); }

    bool operator==(const ScopeDocument&) const = default;
};

}  // namespace orvo
