#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// One entry left out of a freeze, and why.
struct WithheldEntry {
    enum class Reason { unstable, transfer_failed, source_changed_before_transfer };

    std::string entryId;
    Reason reason = Reason::unstable;

    JSONValue toJSON() const;
    static WithheldEntry fromJSON(const JSONValue& value);  // any other reason text fails
    bool operator==(const WithheldEntry&) const = default;
};

std::string_view text(WithheldEntry::Reason reason) noexcept;
std::optional<WithheldEntry::Reason> withheldReasonFromText(std::string_view value) noexcept;

// The body of a freeze request, sent signed with the purpose "freeze".
struct FreezeRequestBody {
public:
    std::string spec;
    std::string kind;
    std::string deviceId;
    std::string walkId;
    std::vector<std::string> manifestIds;  // in part order
    std::optional<std::string> commandId;
    std::string membersDigest;
    std::vector<WithheldEntry> withheld;   // ascending by the UTF-8 bytes of `entry_id` when constructed

    FreezeRequestBody(std::string deviceId, std::string walkId, std::vector<std::string> manifestIds,
                      std::optional<std::string> commandId, std::string membersDigest,
                      std::vector<WithheldEntry> withheld);

    JSONValue toJSON() const;  // absent `command_id` is written as null
    // Keeps `spec`, `kind` and the withheld list as they stand.
    static FreezeRequestBody fromJSON(const JSONValue& value);
    bool operator==(const FreezeRequestBody&) const = default;

private:
    FreezeRequestBody() = default;
};

// The server's short status of one freeze request.
struct FreezeRequestStatus {
    std::string freezeRequestId;
    std::string walkId;
    std::string status;

    JSONValue toJSON() const;
    static FreezeRequestStatus fromJSON(const JSONValue& value);
    bool operator==(const FreezeRequestStatus&) const = default;
};

// The server's full account of one freeze request.
struct FreezeResult {
    // One committed batch of a frozen walk.
    struct Snapshot {
        std::string snapshotId;
        std::int64_t batch = 0;
        std::int64_t batchCount = 0;
        std::int64_t memberCount = 0;
        std::string populationSha256;
        std::string membersSha256;
        std::optional<std::string> auditId;

        JSONValue toJSON() const;  // absent `audit_id` is left out
        static Snapshot fromJSON(const JSONValue& value);
        bool operator==(const Snapshot&) const = default;
    };

    std::string freezeRequestId;
    std::string walkId;
    std::string status;
    std::optional<std::string> confirmedBy;
    std::optional<std::string> membersDigest;
    std::optional<std::int64_t> batchesCommitted;
    std::optional<std::int64_t> batchCount;
    std::optional<std::vector<Snapshot>> snapshots;
    std::optional<std::map<std::string, std::int64_t>> notFrozen;
    std::optional<std::int64_t> outOfScope;
    std::optional<std::string> claim;

    JSONValue toJSON() const;  // absent members are left out
    static FreezeResult fromJSON(const JSONValue& value);
    bool operator==(const FreezeResult&) const = default;
};

}  // namespace orvo
