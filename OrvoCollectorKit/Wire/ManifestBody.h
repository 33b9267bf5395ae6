#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"

namespace orvo {

// One unsigned manifest: a walk's part (or a live-query freeze) with its place
// in the device's chain of manifests.
struct ManifestBody {
public:
    static constexpr const char* specTag = "quintar-collector/1";
    static constexpr const char* exclusionsTag = "quintar-exclusions/1";

    std::string spec;
    std::string kind;
    std::string manifestId;
    std::string deviceId;
    Holding holding;
    std::int64_t sequence = 0;
    std::optional<std::string> previousDigest;
    WalkInfo walk;
    ScopeRef scope;
    std::string exclusionsVersion;
    CollectorInfo collector;
    std::optional<std::string> liveQueryId;
    // Computed once by the constructor; replacing `entries` later does not
    // update it.
    std::string entriesSha256;
    std::vector<ManifestEntry> entries;

    ManifestBody(std::string kind, std::string manifestId, std::string deviceId, Holding holding,
                 std::int64_t sequence, std::optional<std::string> previousDigest, WalkInfo walk, ScopeRef scope,
                 CollectorInfo collector, std::optional<std::string> liveQueryId, std::vector<ManifestEntry> entries);

    // All fourteen members; absent `previous_digest` and `live_query_id` as null.
    JSONValue toJSON() const;
    // Reads every value as it stands: `spec`, `kind`, `exclusions_version` and
    // `entries_sha256` are not checked.
    static ManifestBody fromJSON(const JSONValue& value);

    bool operator==(const ManifestBody&) const = default;

private:
    struct Raw {};
    explicit ManifestBody(Raw) {}
};

}  // namespace orvo
