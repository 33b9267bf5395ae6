/*
 * Serializes a JSONValue tree into compact JSON text by one recursive walk that appends to a
 * single output string. Arrays and objects get commas only between elements. Object members are
 * written in the order asObject yields them, and every string, member names included, goes through
 * writeString's escaping.
 */
#include "OrvoCollectorKit/Client/PlatformJSON.h"

namespace orvo::PlatformJSON {
namespace {

void writeString(const std::string& text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Iterating as unsigned char keeps bytes at 0x80 and above out of the c < 0x20 branch, so
    // UTF-8 multibyte sequences are copied byte for byte, unescaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // JSON accepts "/" plain or escaped; writing "\/" matches the platform writer's text
            // for bodies the server reads that way.
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void writeValue(const JSONValue& value, std::string& out) {
    switch (value.kind()) {
        case JSONValue::Kind::Null: out += "null"; break;
        case JSONValue::Kind::Bool: out += value.asBool() ? "true" : "false"; break;
        // Only integer numbers can be written, so no exponent or fraction ever appears; negatives
        // get a leading minus.
        case JSONValue::Kind::Int: out += std::to_string(value.asInt()); break;
        case JSONValue::Kind::String: writeString(value.asString(), out); break;
        case JSONValue::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.asArray()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(element, out);
            }
            out.push_back(']');
            break;
        }
        case JSONValue::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.asObject()) {
                if (!first) out.push_back(',');
                first = false;
                writeString(name, out);
                out.push_back(':');
                writeValue(member, out);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string write(const JSONValue& value) {
    std::string out;
    writeValue(value, out);
    return out;
}

}  // namespace orvo::PlatformJSON
