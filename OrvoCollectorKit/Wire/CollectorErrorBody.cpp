/*
 * Maps CollectorErrorBody and its Inner record to and from JSON through WireFields. Each type has
 * one field table that serves both writing and reading, so the key names cannot drift between the
 * two directions.
 */
#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// Key strings are the wire names and the member pointers say where each value lives; for example,
// "retry_after_s" fills retryAfterS.
constexpr auto innerFields = std::tuple{
    required("code", &CollectorErrorBody::Inner::code),
    optional("message", &CollectorErrorBody::Inner::message, Absent::omit),
    optional("retry_after_s", &CollectorErrorBody::Inner::retryAfterS, Absent::omit),
    optional("details", &CollectorErrorBody::Inner::details, Absent::omit),
};

constexpr auto errorBodyFields = std::tuple{
    required("error", &CollectorErrorBody::error),
};

}  // namespace

JSONValue CollectorErrorBody::Inner::toJSON() const { return WireFields::write(*this, innerFields); }

CollectorErrorBody::Inner CollectorErrorBody::Inner::fromJSON(const JSONValue& value) {
    return WireFields::read<Inner>(value, innerFields);
}

JSONValue CollectorErrorBody::toJSON() const { return WireFields::write(*this, errorBodyFields); }

CollectorErrorBody CollectorErrorBody::fromJSON(const JSONValue& value) {
    return WireFields::read<CollectorErrorBody>(value, errorBodyFields);
}

}  // namespace orvo
