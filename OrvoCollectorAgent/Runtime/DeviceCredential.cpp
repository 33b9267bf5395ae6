#include "OrvoCollectorAgent/Runtime/DeviceCredential.h"

#include <openssl/crypto.h>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

namespace {

// The JSON string escaping of the canonical form: quote, backslash and control
// characters escaped, everything else as it is.
void appendEscaped(Bytes& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const char* named = nullptr;
        switch (c) {
            case '"': named = "\\\""; break;
            case '\\': named = "\\\\"; break;
            case '\b': named = "\\b"; break;
            case '\f': named = "\\f"; break;
            case '\n': named = "\\n"; break;
            case '\r': named = "\\r"; break;
            case '\t': named = "\\t"; break;
            default: break;
        }
        if (named) {
            out.insert(out.end(), named, named + 2);
        } else if (c < 0x20) {
            const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.insert(out.end(), u, u + sizeof u);
        } else {
            out.push_back(c);
        }
    }
}

// Room for the escaped text, so the buffer never grows (a grown buffer would
// leave the secret in the block it moved away from).
std::size_t escapedSize(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) n += static_cast<unsigned char>(ch) < 0x20 ? 6 : (ch == '"' || ch == '\\') ? 2 : 1;
    return n;
}

}  // namespace

SecretBytes DeviceCredential::encode() const {
    // The canonical document with an empty credential, which is then put in
    // only in a buffer that wipes itself. The member's text cannot occur inside
    // a string value (its quotes would be escaped).
    JSONObject o;
    o.set("device_id", JSONValue(deviceId));
    o.set("credential", JSONValue(std::string()));
    o.set("key_id", JSONValue(keyId));
    o.set("issued_at", JSONValue(issuedAt));
    const std::string canonical = JCS::canonicalString(JSONValue(std::move(o)));
    constexpr std::string_view member = "\"credential\":\"\"";
    const std::size_t split = canonical.find(member) + member.size() - 1;  // before the closing quote
    const std::string_view secret = credential.reveal();
    Bytes out;
    out.reserve(canonical.size() + escapedSize(secret));
    out.insert(out.end(), canonical.begin(), canonical.begin() + static_cast<std::ptrdiff_t>(split));
    appendEscaped(out, secret);
    out.insert(out.end(), canonical.begin() + static_cast<std::ptrdiff_t>(split), canonical.end());
    return SecretBytes(std::move(out));
}

DeviceCredential DeviceCredential::decode(std::string_view document) {
    JSONValue value = JCS::parseText(document);
    // The parsed copy of the credential is wiped however decoding ends.
    struct Wipe {
        JSONValue& value;
        ~Wipe() {
            if (!value.isObject()) return;
            const JSONValue* c = value.member("credential");
            if (const std::string* s = c ? c->ifString() : nullptr; s && !s->empty())
                OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
        }
    } wipe{value};
    const JSONObject& o = JSONRead::object(value);
    const std::string* text = JSONRead::required(o, "credential").ifString();
    if (!text) throw DecodingError::typeMismatch("credential", "string");
    return {JSONRead::string(o, "device_id"), SecretText(text->data(), text->size()), JSONRead::string(o, "key_id"),
            JSONRead::string(o, "issued_at")};
}

}  // namespace orvo
