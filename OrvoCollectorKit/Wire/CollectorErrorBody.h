/*
 * Declares the server's error body as a record that wraps an Inner object, each converting to and
 * from JSON.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// The server's error body: {"error": {"code": ..., ...}}.
struct CollectorErrorBody {
    struct Inner {
        std::string code;
        std::optional<std::string> message;
        std::optional<std::int64_t> retryAfterS;
        // Held as a JSONValue, so any JSON shape fits.
        std::optional<JSONValue> details;

        JSONValue toJSON() const;  // absent members are left out
        static Inner fromJSON(const JSONValue& value);
        // Defaulted equality compares all four members, details included.
        bool operator==(const Inner&) const = default;
    };

    Inner error;

    JSONValue toJSON() const;
    static CollectorErrorBody fromJSON(const JSONValue& value);
    bool operator==(const CollectorErrorBody&) const = default;
};

}  // namespace orvo
