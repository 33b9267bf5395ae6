#include "OrvoCollectorKit/Wire/CollectorErrorBody.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue CollectorErrorBody::Inner::toJSON() const {
    JSONObject o;
    o.set("code", code);
    put(o, "message", message, omitWhenAbsent);
    put(o, "retry_after_s", retryAfterS, omitWhenAbsent);
    put(o, "details", details, omitWhenAbsent);
    return JSONValue(std::move(o));
}

CollectorErrorBody::Inner CollectorErrorBody::Inner::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return Inner{JSONRead::string(o, "code"), JSONRead::optionalString(o, "message"), JSONRead::optionalInteger(o, "retry_after_s"),
                 optionalValue(o, "details")};
}

JSONValue CollectorErrorBody::toJSON() const {
    JSONObject o;
    o.set("error", error.toJSON());
    return JSONValue(std::move(o));
}

CollectorErrorBody CollectorErrorBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CollectorErrorBody{Inner::fromJSON(JSONRead::required(o, "error"))};
}

}  // namespace orvo
