#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// One hit of a live search, as the index adapter returns it and the query log keeps it.
struct LiveIndexHit {
    std::string hitRef;
    std::string key;  // the walked item's locator
    std::optional<std::string> entryID;
    std::string kind;
    std::string provider;
    std::optional<std::string> primaryTime;
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;

    JSONValue toJSON() const;
    // Throws DecodingError.
    static LiveIndexHit fromJSON(const JSONValue& value);
    // The hit as a live result sends it: snake case keys, absent values as
    // null, "title" and "snippet" always null, and never the key.
    JSONValue wireObject() const;
    friend bool operator==(const LiveIndexHit&, const LiveIndexHit&) = default;
};

// The result of one search against the on-device index; never serialised.
struct LiveSearchResult {
    std::int64_t totalHits = 0;
    bool truncated = false;
    std::optional<std::string> freshAsOf;
    std::vector<LiveIndexHit> hits;  // best first
    friend bool operator==(const LiveSearchResult&, const LiveSearchResult&) = default;
};

// One line of the query log. Absent optionals are left out of the JSON.
struct LiveQueryLogEntry {
    std::string at;
    std::string queryID;
    std::string event;  // "received", "answered", "refused", "prioritised", "prioritise_refused"
    std::optional<std::string> text;
    std::optional<std::string> authorName;
    std::optional<std::string> authorID;
    std::optional<std::string> auditID;
    std::optional<std::string> code;
    std::optional<std::int64_t> hitCount;
    std::optional<std::vector<LiveIndexHit>> hits;
    std::optional<std::string> hitRef;

    JSONValue toJSON() const;
    // Throws DecodingError.
    static LiveQueryLogEntry fromJSON(const JSONValue& value);
    friend bool operator==(const LiveQueryLogEntry&, const LiveQueryLogEntry&) = default;
};

}  // namespace orvo
