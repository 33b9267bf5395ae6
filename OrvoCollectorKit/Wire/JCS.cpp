#include "OrvoCollectorKit/Wire/JCS.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

// ---- JCSError ----

namespace {
std::string describe(JCSError::Case c, std::size_t offset, const std::string& name) {
    switch (c) {
        case JCSError::Case::malformed:
            return "malformed JSON at offset " + std::to_string(offset);
        case JCSError::Case::duplicateMember:
            return "duplicate member \"" + name + "\"";
        case JCSError::Case::nonIntegerNumber:
            return "non-integer number at offset " + std::to_string(offset);
        case JCSError::Case::integerOutOfRange:
            return "integer out of range at offset " + std::to_string(offset);
        case JCSError::Case::loneSurrogate:
            return "lone surrogate at offset " + std::to_string(offset);
        case JCSError::Case::trailingContent:
            return "trailing content at offset " + std::to_string(offset);
    }
    return "JSON error";
}
}  // namespace

JCSError::JCSError(Case c, std::size_t offset, std::string name)
    : std::runtime_error(describe(c, offset, name)), case_(c), offset_(offset), name_(std::move(name)) {}

JCSError JCSError::malformed(std::size_t offset) { return JCSError(Case::malformed, offset, {}); }
JCSError JCSError::duplicateMember(std::string name) { return JCSError(Case::duplicateMember, 0, std::move(name)); }
JCSError JCSError::nonIntegerNumber(std::size_t offset) { return JCSError(Case::nonIntegerNumber, offset, {}); }
JCSError JCSError::integerOutOfRange(std::size_t offset) { return JCSError(Case::integerOutOfRange, offset, {}); }
JCSError JCSError::loneSurrogate(std::size_t offset) { return JCSError(Case::loneSurrogate, offset, {}); }
JCSError JCSError::trailingContent(std::size_t offset) { return JCSError(Case::trailingContent, offset, {}); }

namespace {

// ---- byte classes ----

// Escaping: 0 = copied as is (ASCII), 1 = escaped, 2 = start of a non-ASCII sequence.
constexpr std::array<std::uint8_t, 256> makeEscapeClass() {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = i < 0x20 ? 1 : (i >= 0x80 ? 2 : 0);
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}
constexpr auto kEscapeClass = makeEscapeClass();

// String scanning: nonzero stops a run (quote, backslash, control byte).
constexpr std::array<std::uint8_t, 256> makeStopClass() {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}
constexpr auto kStopClass = makeStopClass();

// UTF-16 order over UTF-8 bytes: lexicographic under a permutation that
// moves the lead bytes of U+10000 and above (F0-F4) before those of
// U+E000-U+FFFF (EE, EF), as their surrogates D800-DFFF sort in UTF-16.
constexpr std::array<std::uint8_t, 256> makeUTF16Rank() {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    for (int i = 0xF0; i <= 0xF4; ++i) t[i] = static_cast<std::uint8_t>(i - 2);
    t[0xEE] = 0xF3;
    t[0xEF] = 0xF4;
    return t;
}
constexpr auto kUTF16Rank = makeUTF16Rank();

constexpr char kHex[] = "0123456789abcdef";

inline int hexValue(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- serializer ----

void serializeValue(const JSONValue& v, std::string& out);

// Sorts the members of a large object. Each is sorted under the eight bytes
// of its name that follow the prefix all names share, mapped to UTF-16 order:
// most comparisons are decided there without reading the names again.
void sortLarge(const JSONObject::Member** order, std::size_t n) {
    std::size_t common = order[0]->first.size();
    for (std::size_t i = 1; i < n && common; ++i) {
        const std::string& name = order[i]->first;
        const std::size_t limit = std::min(common, name.size());
        std::size_t k = 0;
        while (k < limit && name[k] == order[0]->first[k]) ++k;
        common = k;
    }
    struct Keyed {
        std::uint64_t key;  // the ranks of the bytes, the first highest; 0 past the end
        const JSONObject::Member* member;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = order[i]->first;
        std::uint64_t key = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = common + k;
            key = (key << 8) | (at < name.size() ? kUTF16Rank[static_cast<unsigned char>(name[at])] : 0u);
        }
        keyed[i] = {key, order[i]};
    }
    // Different keys differ at a byte both names have (ranked as the order
    // ranks it) or where the shorter name ends (the shorter first): either
    // way as the full comparison decides. Equal keys are compared in full.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        return JCS::lessUTF16(a.member->first, b.member->first);
    });
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].member;
}

void serializeObject(const JSONObject& o, std::string& out) {
    const auto& members = o.members();
    std::size_t n = members.size();
    if (n == 0) {
        out.append("{}", 2);
        return;
    }
    using M = JSONObject::Member;
    constexpr std::size_t kStack = 32;
    const M* stackOrder[kStack];
    std::vector<const M*> heapOrder;
    const M** order = stackOrder;
    if (n > kStack) {
        heapOrder.resize(n);
        order = heapOrder.data();
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = &members[i];
    std::size_t sorted = 1;  // members already in order (a canonical text read back) need no sort
    while (sorted < n && JCS::lessUTF16(order[sorted - 1]->first, order[sorted]->first)) ++sorted;
    if (sorted < n && n <= 8) {
        // Insertion sort: small objects are the common case.
        for (std::size_t i = 1; i < n; ++i) {
            const M* x = order[i];
            std::size_t j = i;
            while (j > 0 && JCS::lessUTF16(x->first, order[j - 1]->first)) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = x;
        }
    } else if (sorted < n) {
        sortLarge(order, n);
    }
    out.push_back('{');
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        JCS::escape(order[i]->first, out);
        out.push_back(':');
        serializeValue(order[i]->second, out);
    }
    out.push_back('}');
}

// The length of escape(text) without writing it.
std::size_t escapedSize(std::string_view text) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t size = 2, i = 0;
    while (i < n) {
        switch (kEscapeClass[p[i]]) {
            case 0:
                ++size;
                ++i;
                break;
            case 2:
                if (std::size_t len = UTF8::sequenceLength(p + i, n - i)) {
                    size += len;
                    i += len;
                } else {
                    size += UTF8::replacementText.size();
                    ++i;
                }
                break;
            default:
                switch (p[i]) {
                    case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '\\':
                        size += 2;
                        break;
                    default:
                        size += 6;
                }
                ++i;
        }
    }
    return size;
}

// The length of the canonical text, so that it is written into one buffer.
std::size_t canonicalSize(const JSONValue& v) noexcept {
    switch (v.kind()) {
        case JSONValue::Kind::Null:
            return 4;
        case JSONValue::Kind::Bool:
            return *v.ifBool() ? 4 : 5;
        case JSONValue::Kind::Int: {
            const std::int64_t i = *v.ifInt();
            // The magnitude of INT64_MIN does not fit; counted as unsigned.
            std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
            std::size_t digits = 1;
            for (; m >= 10000; m /= 10000) digits += 4;
            digits += (m >= 10) + (m >= 100) + (m >= 1000);
            return digits + (i < 0);
        }
        case JSONValue::Kind::String:
            return escapedSize(*v.ifString());
        case JSONValue::Kind::Array: {
            const auto& a = *v.ifArray();
            std::size_t size = 2 + (a.empty() ? 0 : a.size() - 1);
            for (const JSONValue& e : a) size += canonicalSize(e);
            return size;
        }
        case JSONValue::Kind::Object: {
            const auto& o = *v.ifObject();
            std::size_t size = 2 + (o.empty() ? 0 : o.size() - 1);
            for (const auto& [name, value] : o) size += escapedSize(name) + 1 + canonicalSize(value);
            return size;
        }
    }
    return 0;
}

void serializeValue(const JSONValue& v, std::string& out) {
    switch (v.kind()) {
        case JSONValue::Kind::Null:
            out.append("null", 4);
            return;
        case JSONValue::Kind::Bool:
            if (*v.ifBool())
                out.append("true", 4);
            else
                out.append("false", 5);
            return;
        case JSONValue::Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, *v.ifInt());
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
            return;
        }
        case JSONValue::Kind::String:
            JCS::escape(*v.ifString(), out);
            return;
        case JSONValue::Kind::Array: {
            const auto& a = *v.ifArray();
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                serializeValue(a[i], out);
            }
            out.push_back(']');
            return;
        }
        case JSONValue::Kind::Object:
            serializeObject(*v.ifObject(), out);
            return;
    }
}

// ---- parser ----

// From this many elements the parser hands its buffer over instead of copying it.
constexpr std::size_t kHandOverItems = 4096;
// A container that fills this many elements has the rest counted in its text
// and room made for them at once: growing a large buffer by doubling writes
// twice its final size into memory the process has not touched before.
constexpr std::size_t kCountAhead = 2048;

class Parser {
public:
    // `depth`: the levels the text lies below the top of a larger document.
    Parser(std::string_view in, bool lenient, int depth = 0) noexcept
        : p_(reinterpret_cast<const unsigned char*>(in.data())), n_(in.size()), lenient_(lenient), depth_(depth) {}

    JSONValue parseDocument() {
        if (lenient_ && n_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) pos_ = 3;
        skipWhitespace();
        JSONValue v = parseValue(depth_);
        skipWhitespace();
        if (pos_ != n_) throw JCSError::trailingContent(pos_);
        return v;
    }

private:
    void skipWhitespace() noexcept {
        while (pos_ < n_) {
            unsigned char c = p_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    JSONValue parseValue(int depth) {
        if (depth > maxDepthFor()) throw JCSError::malformed(pos_);
        if (pos_ >= n_) throw JCSError::malformed(pos_);
        switch (p_[pos_]) {
            case '"':
                return JSONValue(parseString());
            case '[':
                return parseArray(depth);
            case '{':
                return parseObject(depth);
            case 't':
                literal("true", 4);
                return JSONValue(true);
            case 'f':
                literal("false", 5);
                return JSONValue(false);
            case 'n':
                literal("null", 4);
                return JSONValue();
            default:
                return JSONValue(parseNumber());
        }
    }

    int maxDepthFor() const noexcept { return lenient_ ? 511 : JCS::maxDepth - 1; }

    void literal(const char* text, std::size_t len) {
        for (std::size_t k = 0; k < len; ++k) {
            if (pos_ + k >= n_ || p_[pos_ + k] != static_cast<unsigned char>(text[k])) throw JCSError::malformed(pos_ + k);
        }
        pos_ += len;
    }

    // Elements and members are gathered in containers reused per nesting
    // level, then kept in a container of exactly their size: one allocation
    // per non-empty container, none for growth.
    template <class T>
    static T& scratchAt(std::deque<T>& levels, int depth) {
        const auto at = static_cast<std::size_t>(depth);
        if (levels.size() <= at) levels.resize(at + 1);  // references to other levels stay valid
        return levels[at];
    }

    JSONValue parseArray(int depth) {
        ++pos_;  // [
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == ']') {
            ++pos_;
            return JSONValue(JSONValue::Array());
        }
        JSONValue::Array& items = scratchAt(arrays_, depth);
        items.clear();
        for (;;) {
            if (items.size() == items.capacity() && items.size() >= kCountAhead)
                items.reserve(items.size() + countAhead(items.size()));
            items.push_back(parseValue(depth + 1));
            skipWhitespace();
            if (pos_ >= n_) throw JCSError::malformed(pos_);
            unsigned char c = p_[pos_];
            if (c == ',') {
                ++pos_;
                skipWhitespace();
                continue;
            }
            if (c == ']') {
                ++pos_;
                JSONValue::Array out;
                if (items.size() >= kHandOverItems) {
                    // Large: the buffer itself changes hands; its unused tail is never touched.
                    out = std::move(items);
                    items = {};
                } else {
                    out.reserve(items.size());
                    std::move(items.begin(), items.end(), std::back_inserter(out));
                    items.clear();
                }
                return JSONValue(std::move(out));
            }
            throw JCSError::malformed(pos_);
        }
    }

    JSONValue parseObject(int depth) {
        ++pos_;  // {
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == '}') {
            ++pos_;
            return JSONValue(JSONObject());
        }
        JSONObject& object = scratchAt(objects_, depth);  // left empty by the last take
        for (;;) {
            skipWhitespace();
            if (pos_ >= n_ || p_[pos_] != '"') throw JCSError::malformed(pos_);
            std::size_t nameStart = pos_;
            if (object.size() >= kCountAhead && detail::JSONBuild::full(object))
                object.reserve(object.size() + countAhead(object.size()));
            std::string name = parseString();
            JSONValue* slot = object.emplace(std::move(name));
            if (!slot) {
                // Rare: read the name again rather than copy every name up front.
                std::size_t after = pos_;
                pos_ = nameStart;
                name = parseString();
                pos_ = after;
                if (!lenient_) throw JCSError::duplicateMember(std::move(name));
                object.erase(name);  // the last value wins, under the last spelling
                slot = object.emplace(std::move(name));
            }
            skipWhitespace();
            if (pos_ >= n_ || p_[pos_] != ':') throw JCSError::malformed(pos_);
            ++pos_;
            skipWhitespace();
            *slot = parseValue(depth + 1);
            skipWhitespace();
            if (pos_ >= n_) throw JCSError::malformed(pos_);
            unsigned char c = p_[pos_];
            if (c == ',') {
                ++pos_;
                continue;
            }
            if (c == '}') {
                ++pos_;
                return JSONValue(detail::JSONBuild::take(object));
            }
            throw JCSError::malformed(pos_);
        }
    }

    // The number of elements from the position (the start of one) to the end
    // of the container that holds them, or `otherwise` when that is not
    // known. Every byte is counted against one length of the input, so nested
    // large containers cost at most one more pass over the text.
    std::size_t countAhead(std::size_t otherwise) noexcept {
        std::size_t count = 1, depth = 0;
        const std::size_t end = std::min(n_, pos_ + scanBudget_);
        for (std::size_t i = pos_; i < end; ++i) {
            switch (p_[i]) {
                case '"':
                    for (++i; i < end && p_[i] != '"'; ++i)
                        if (p_[i] == '\\') ++i;
                    break;
                case '[':
                case '{':
                    ++depth;
                    break;
                case ']':
                case '}':
                    if (depth == 0) {
                        scanBudget_ -= i - pos_;
                        return count;
                    }
                    --depth;
                    break;
                case ',':
                    if (depth == 0) ++count;
                    break;
                default:
                    break;
            }
        }
        scanBudget_ = 0;
        return otherwise;
    }

    // Four hex digits at `at`, or -1.
    int hex4(std::size_t at) const noexcept {
        if (at > n_ || n_ - at < 4) return -1;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = hexValue(p_[at + k]);
            if (d < 0) return -1;
            v = (v << 4) | d;
        }
        return v;
    }

    std::string parseString() {
        ++pos_;  // opening quote
        std::string out;
        std::size_t runStart = pos_;
        bool runHasHigh = false;
        for (;;) {
            // Gather a run of ordinary bytes.
            std::size_t i = pos_;
            while (i < n_ && !kStopClass[p_[i]]) {
                runHasHigh |= (p_[i] & 0x80) != 0;
                ++i;
            }
            pos_ = i;
            if (pos_ >= n_) throw JCSError::malformed(pos_);
            unsigned char c = p_[pos_];
            if (c == '"') {
                ++pos_;
                if (runHasHigh && !UTF8::isValid(p_ + runStart, pos_ - 1 - runStart)) throw JCSError::malformed(pos_);
                out.append(reinterpret_cast<const char*>(p_ + runStart), pos_ - 1 - runStart);
                return out;
            }
            if (c < 0x20) throw JCSError::malformed(pos_);
            // Backslash: flush the run, then decode the escape.
            if (runHasHigh && !UTF8::isValid(p_ + runStart, pos_ - runStart)) throw JCSError::malformed(pos_);
            // The text may be a secret: it is never grown out of a block that
            // would be freed holding part of it. Decoding never lengthens text,
            // so its written length bounds it (every escape adds a byte, so
            // `out` is empty only at the first one).
            if (out.empty()) out.reserve(writtenLength(runStart));
            out.append(reinterpret_cast<const char*>(p_ + runStart), pos_ - runStart);
            runHasHigh = false;
            std::size_t backslash = pos_;
            if (backslash + 1 >= n_) throw JCSError::malformed(backslash + 1);
            unsigned char e = p_[backslash + 1];
            pos_ = backslash + 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::size_t digits = backslash + 2;
                    int v = hex4(digits);
                    if (v < 0) throw JCSError::malformed(digits);
                    pos_ = digits + 4;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        if (n_ - pos_ < 6 || p_[pos_] != '\\' || p_[pos_ + 1] != 'u') throw JCSError::loneSurrogate(digits);
                        int w = hex4(pos_ + 2);
                        if (w < 0) throw JCSError::malformed(pos_ + 2);
                        if (w < 0xDC00 || w > 0xDFFF) throw JCSError::loneSurrogate(digits);
                        pos_ += 6;
                        UTF8::append(out, 0x10000u + ((static_cast<std::uint32_t>(v) - 0xD800u) << 10) +
                                            (static_cast<std::uint32_t>(w) - 0xDC00u));
                    } else if (v >= 0xDC00 && v <= 0xDFFF) {
                        throw JCSError::loneSurrogate(digits);
                    } else {
                        UTF8::append(out, static_cast<std::uint32_t>(v));
                    }
                    break;
                }
                default:
                    throw JCSError::malformed(backslash + 1);
            }
            runStart = pos_;
        }
    }

    // The bytes from `start` to the string's closing quote; 0 when it has none
    // (the string is malformed and its parse fails).
    std::size_t writtenLength(std::size_t start) const noexcept {
        for (std::size_t i = pos_; i < n_; ++i) {
            if (p_[i] == '\\') {
                ++i;
            } else if (p_[i] == '"') {
                return i - start;
            }
        }
        return 0;
    }

    std::int64_t parseNumber() {
        std::size_t start = pos_;
        bool negative = false;
        if (p_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        std::size_t digitsStart = pos_;
        while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
        std::size_t digits = pos_ - digitsStart;
        if (digits == 0) throw JCSError::malformed(start);
        if (digits > 1 && p_[digitsStart] == '0') throw JCSError::malformed(start);
        if (pos_ < n_ && (p_[pos_] == '.' || p_[pos_] == 'e' || p_[pos_] == 'E')) throw JCSError::nonIntegerNumber(start);
        // At most 19 digits fit; anything longer is out of range for both readers.
        if (digits > 19) throw JCSError::integerOutOfRange(start);
        std::uint64_t magnitude = 0;  // 19 digits cannot overflow 64 bits
        for (std::size_t k = digitsStart; k < pos_; ++k) magnitude = magnitude * 10 + (p_[k] - '0');
        std::uint64_t limit = lenient_ ? (negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX))
                                       : std::uint64_t(JCS::maxSafeInteger);
        if (magnitude > limit) throw JCSError::integerOutOfRange(start);
        if (negative) return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return static_cast<std::int64_t>(magnitude);
    }

    const unsigned char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool lenient_;
    int depth_;
    std::size_t scanBudget_ = n_;
    std::deque<JSONValue::Array> arrays_;
    std::deque<JSONObject> objects_;
};

// Whether the strict parser would give back this value from its canonical text.
bool strictlyRepresentable(const JSONValue& v, int depth) {
    if (depth >= JCS::maxDepth) return false;
    switch (v.kind()) {
        case JSONValue::Kind::Int: {
            std::int64_t i = *v.ifInt();
            return i >= -JCS::maxSafeInteger && i <= JCS::maxSafeInteger;
        }
        case JSONValue::Kind::String:
            return UTF8::isValid(*v.ifString());
        case JSONValue::Kind::Array:
            for (const JSONValue& e : *v.ifArray())
                if (!strictlyRepresentable(e, depth + 1)) return false;
            return true;
        case JSONValue::Kind::Object:
            for (const auto& [name, value] : *v.ifObject())
                if (!UTF8::isValid(name) || !strictlyRepresentable(value, depth + 1)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace

namespace JCS {

bool lessUTF16(std::string_view a, std::string_view b) noexcept {
    std::size_t n = std::min(a.size(), b.size());
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t i = 0;
    while (i < n && x[i] == y[i]) ++i;
    if (i == n) return a.size() < b.size();
    return kUTF16Rank[x[i]] < kUTF16Rank[y[i]];
}

void escape(std::string_view text, std::string& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    std::size_t runStart = 0, i = 0;
    while (i < n) {
        std::uint8_t cls = kEscapeClass[p[i]];
        if (cls == 0) {
            ++i;
            continue;
        }
        if (cls == 2) {
            std::size_t len = UTF8::sequenceLength(p + i, n - i);
            if (len) {
                i += len;
                continue;
            }
            // Not UTF-8: written as U+FFFD so the canonical text stays UTF-8.
            out.append(reinterpret_cast<const char*>(p + runStart), i - runStart);
            out.append(UTF8::replacementText);
            runStart = ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + runStart), i - runStart);
        unsigned char c = p[i];
        switch (c) {
            case '\b': out.append("\\b", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, 6);
            }
        }
        runStart = ++i;
    }
    out.append(reinterpret_cast<const char*>(p + runStart), n - runStart);
    out.push_back('"');
}

void serialize(const JSONValue& value, std::string& out) { serializeValue(value, out); }

std::string canonicalString(const JSONValue& value) {
    std::string out;
    const std::size_t size = canonicalSize(value);
    out.reserve(size);
    serializeValue(value, out);
    assert(out.size() == size);
    return out;
}

std::string canonicalData(const JSONValue& value) { return canonicalString(value); }

JSONValue parse(std::string_view utf8) { return Parser(utf8, false).parseDocument(); }

JSONValue parseNested(std::string_view utf8, int depth) { return Parser(utf8, false, depth).parseDocument(); }

std::string canonicalize(std::string_view utf8) { return canonicalString(parse(utf8)); }

JSONValue strictValue(JSONValue value) { return strictValue(std::move(value), 0); }

JSONValue strictValue(JSONValue value, int depth) {
    if (strictlyRepresentable(value, depth)) return value;
    return parseNested(canonicalString(value), depth);
}

}  // namespace JCS

JSONValue readResponseJSON(std::string_view utf8) {
    try {
        return Parser(utf8, true).parseDocument();
    } catch (const JCSError& e) {
        if (e.errorCase() == JCSError::Case::nonIntegerNumber || e.errorCase() == JCSError::Case::integerOutOfRange)
            throw DecodingError::dataCorrupted("not an integer-only JSON value");
        throw DecodingError::dataCorrupted("not valid JSON");
    }
}

}  // namespace orvo
