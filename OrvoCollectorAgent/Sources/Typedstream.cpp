#include "OrvoCollectorAgent/Sources/Typedstream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OrvoCollectorKit/Walk/FileName.h"

namespace orvo::Typedstream {

namespace {

constexpr std::uint8_t tagInt16 = 0x81;
constexpr std::uint8_t tagInt32 = 0x82;
constexpr std::uint8_t tagFloat = 0x83;
constexpr std::uint8_t tagNew = 0x84;
constexpr std::uint8_t tagNil = 0x85;
constexpr std::uint8_t tagEnd = 0x86;
constexpr std::uint8_t tagInt64 = 0x87;
constexpr std::uint8_t firstTag = 0x80;
constexpr std::uint8_t lastTag = 0x91;
constexpr std::int64_t referenceBase = -110;  // the byte 0x92 is reference 0

// Any fault of the structured read; caught at its entry, never escapes.
struct Fault {};

bool isStringClass(std::string_view name) { return name == "NSString" || name == "NSMutableString"; }
bool isAttributedClass(std::string_view name) {
    return name == "NSAttributedString" || name == "NSMutableAttributedString";
}

// Reads the root object of a typedstream. Shared strings (type encodings,
// class names) and shared objects (classes and instances, in the order they
// are introduced) are tables of positions into the blob; nothing is built
// but the text of string objects.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : b_(bytes), budget_(bytes.size() * 16 + 1024) {}

    std::optional<std::string> root() {
        pos_ = header().size();
        (void)readInt();  // the archiver's system version
        const std::string_view types = sharedStringRequired();
        if (types != "@") throw Fault{};
        const auto object = readObject(0);
        if (!object) return std::nullopt;
        return objects_[*object].text;
    }

private:
    struct Shared {
        bool isClass = false;
        std::string_view className;       // classes
        std::optional<std::size_t> cls;   // instances: their class
        std::optional<std::string> text;  // string and attributed-string instances read in full
    };

    // What a value was, where it matters: the bytes of a "+" run or an object.
    struct Value {
        std::optional<std::string_view> run;
        std::optional<std::size_t> object;
    };

    void spend(std::size_t units = 1) {
        if (budget_ < units) throw Fault{};
        budget_ -= units;
    }

    std::size_t remaining() const { return b_.size() - pos_; }

    std::uint8_t byte() {
        if (pos_ >= b_.size()) throw Fault{};
        return b_[pos_++];
    }
    std::uint8_t peek() const {
        if (pos_ >= b_.size()) throw Fault{};
        return b_[pos_];
    }
    std::string_view take(std::size_t n) {
        if (n > remaining()) throw Fault{};
        const std::string_view out(reinterpret_cast<const char*>(b_.data()) + pos_, n);
        pos_ += n;
        return out;
    }
    std::uint64_t little(std::size_t n) {
        const std::string_view raw = take(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[i])) << (8 * i);
        return v;
    }

    std::int64_t integer(std::uint8_t head) {
        switch (head) {
            case tagInt16: return static_cast<std::int16_t>(little(2));
            case tagInt32: return static_cast<std::int32_t>(little(4));
            case tagInt64: return static_cast<std::int64_t>(little(8));
            default:
                if (head >= firstTag && head <= lastTag) throw Fault{};
                return static_cast<std::int8_t>(head);
        }
    }
    std::int64_t readInt() { return integer(byte()); }

    std::size_t reference(std::uint8_t head, std::size_t tableSize) {
        const std::int64_t value = integer(head);
        if (value < referenceBase) throw Fault{};
        const auto index = static_cast<std::uint64_t>(value - referenceBase);
        if (index >= tableSize) throw Fault{};
        return static_cast<std::size_t>(index);
    }

    std::size_t length() {
        const std::int64_t n = readInt();
        if (n < 0 || static_cast<std::uint64_t>(n) > remaining()) throw Fault{};
        return static_cast<std::size_t>(n);
    }

    std::optional<std::string_view> sharedString() {
        const std::uint8_t head = byte();
        if (head == tagNil) return std::nullopt;
        if (head == tagNew) {
            if (strings_.size() >= maxTableEntries) throw Fault{};
            strings_.push_back(take(length()));
            return strings_.back();
        }
        return strings_[reference(head, strings_.size())];
    }
    std::string_view sharedStringRequired() {
        const auto s = sharedString();
        if (!s || s->empty()) throw Fault{};
        return *s;
    }

    void addShared(Shared entry) {
        if (objects_.size() >= maxTableEntries) throw Fault{};
        objects_.push_back(std::move(entry));
    }

    std::optional<std::size_t> readClass(int depth) {
        if (depth > maxDepth) throw Fault{};
        spend();
        const std::uint8_t head = byte();
        if (head == tagNil) return std::nullopt;
        if (head == tagNew) {
            const std::string_view name = sharedStringRequired();
            (void)readInt();  // class version
            const std::size_t index = objects_.size();
            addShared(Shared{true, name, std::nullopt, std::nullopt});
            (void)readClass(depth + 1);  // the superclass chain, up to nil
            return index;
        }
        const std::size_t index = reference(head, objects_.size());
        if (!objects_[index].isClass) throw Fault{};
        return index;
    }

    std::optional<std::size_t> readObject(int depth) {
        if (depth > maxDepth) throw Fault{};
        spend();
        const std::uint8_t head = byte();
        if (head == tagNil) return std::nullopt;
        if (head != tagNew) {
            const std::size_t index = reference(head, objects_.size());
            if (objects_[index].isClass) throw Fault{};
            return index;
        }
        const std::size_t index = objects_.size();
        addShared(Shared{});
        const auto cls = readClass(depth + 1);
        if (!cls) throw Fault{};
        objects_[index].cls = cls;

        std::optional<Value> first;
        while (peek() != tagEnd) {
            std::string_view types = sharedStringRequired();
            // A shared encoding may be named many times: each use pays for its length.
            spend(types.size());
            while (!types.empty()) {
                Value value = readTyped(types, depth + 1);
                if (!first) first = value;
            }
        }
        ++pos_;  // the end of the object

        const std::string_view className = objects_[*cls].className;
        if (first && isStringClass(className) && first->run) {
            if (FileName::isValidUTF8(*first->run)) objects_[index].text = std::string(*first->run);
        } else if (first && isAttributedClass(className) && first->object) {
            objects_[index].text = objects_[*first->object].text;
        }
        return index;
    }

    // Moves past one type of the encoding without reading a value.
    static void skipType(std::string_view& types, int depth) {
        if (depth > maxDepth || types.empty()) throw Fault{};
        const char c = types.front();
        types.remove_prefix(1);
        if (c == '[') {
            while (!types.empty() && types.front() >= '0' && types.front() <= '9') types.remove_prefix(1);
            skipType(types, depth + 1);
            if (types.empty() || types.front() != ']') throw Fault{};
            types.remove_prefix(1);
        } else if (c == '{') {
            while (!types.empty() && types.front() != '=' && types.front() != '}') types.remove_prefix(1);
            if (!types.empty() && types.front() == '=') types.remove_prefix(1);
            while (!types.empty() && types.front() != '}') skipType(types, depth + 1);
            if (types.empty()) throw Fault{};
            types.remove_prefix(1);
        }
    }

    Value readTyped(std::string_view& types, int depth) {
        if (depth > maxDepth || types.empty()) throw Fault{};
        spend();
        const char c = types.front();
        types.remove_prefix(1);
        Value value;
        switch (c) {
            case '@': value.object = readObject(depth + 1); break;
            case '#': (void)readClass(depth + 1); break;
            case ':':
            case '*':
            case '%': (void)sharedString(); break;
            case '+': value.run = take(length()); break;
            case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
            case 'l': case 'L': case 'q': case 'Q': case 'B': (void)readInt(); break;
            case 'f':
            case 'd': {
                const std::uint8_t head = byte();
                if (head == tagFloat) (void)take(c == 'f' ? 4 : 8);
                else (void)integer(head);
                break;
            }
            case 'v': break;
            case '[': {
                std::uint64_t count = 0;
                int digits = 0;
                while (!types.empty() && types.front() >= '0' && types.front() <= '9') {
                    if (++digits > 9) throw Fault{};
                    count = count * 10 + static_cast<std::uint64_t>(types.front() - '0');
                    types.remove_prefix(1);
                }
                std::string_view element = types;
                skipType(types, depth + 1);
                element = element.substr(0, element.size() - types.size());
                if (types.empty() || types.front() != ']') throw Fault{};
                types.remove_prefix(1);
                if (element == "c" || element == "C") {
                    (void)take(static_cast<std::size_t>(count));  // a char array is its raw bytes
                } else {
                    for (std::uint64_t i = 0; i < count; ++i) {
                        std::string_view one = element;
                        (void)readTyped(one, depth + 1);
                    }
                }
                break;
            }
            case '{': {
                while (!types.empty() && types.front() != '=' && types.front() != '}') types.remove_prefix(1);
                if (!types.empty() && types.front() == '=') types.remove_prefix(1);
                while (!types.empty() && types.front() != '}') (void)readTyped(types, depth + 1);
                if (types.empty()) throw Fault{};
                types.remove_prefix(1);
                break;
            }
            default: throw Fault{};
        }
        return value;
    }

    const Bytes& b_;
    std::size_t pos_ = 0;
    std::size_t budget_;
    std::vector<std::string_view> strings_;
    std::vector<Shared> objects_;
};

bool isUpper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool isNameByte(std::uint8_t c) {
    return isUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

const Bytes& header() {
    static const Bytes bytes = [] {
        Bytes h{0x04, 0x0B};
        for (const char c : std::string_view("streamtyped")) h.push_back(static_cast<std::uint8_t>(c));
        return h;
    }();
    return bytes;
}

const std::set<std::string>& allowedClasses() {
    static const std::set<std::string> names{
        "NSAttributedString", "NSMutableAttributedString", "NSObject", "NSString", "NSMutableString",
        "NSDictionary",       "NSMutableDictionary",       "NSNumber", "NSValue",  "NSArray",
        "NSMutableArray",     "NSData",                    "NSMutableData", "NSDate", "NSURL"};
    return names;
}

bool hasHeader(const Bytes& bytes) {
    const Bytes& h = header();
    return bytes.size() >= h.size() && std::equal(h.begin(), h.end(), bytes.begin());
}

std::optional<std::set<std::string>> classNames(const Bytes& bytes) {
    std::set<std::string> names;
    std::size_t index = header().size();
    while (index + 2 < bytes.size()) {
        if (bytes[index] == tagNew) {
            const int length = static_cast<std::int8_t>(bytes[index + 1]);
            const std::size_t start = index + 2;
            bool isName = length >= 2 && start + static_cast<std::size_t>(length) <= bytes.size() && isUpper(bytes[start]);
            for (std::size_t i = 0; isName && i < static_cast<std::size_t>(length); ++i) isName = isNameByte(bytes[start + i]);
            if (isName) {
                names.emplace(reinterpret_cast<const char*>(bytes.data()) + start, static_cast<std::size_t>(length));
                index = start + static_cast<std::size_t>(length);
                continue;
            }
        }
        index += 1;
    }
    if (names.empty()) return std::nullopt;
    return names;
}

std::optional<std::string> unarchive(const Bytes& bytes) {
    if (!hasHeader(bytes)) return std::nullopt;
    try {
        return Reader(bytes).root();
    } catch (const Fault&) {
        return std::nullopt;
    }
}

std::optional<std::string> runText(const Bytes& bytes) {
    static constexpr std::string_view marker = "NSString";
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t p = all.find(marker);
    if (p == std::string_view::npos) return std::nullopt;
    std::optional<std::size_t> plus;
    for (std::size_t i = p + marker.size(); i < std::min(p + 24, bytes.size()); ++i) {
        if (bytes[i] == '+') {
            plus = i;
            break;
        }
    }
    if (!plus) return std::nullopt;
    const std::size_t j = *plus;
    if (j + 1 >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[j + 1];
    std::uint64_t length = 0;
    std::size_t start = 0;
    if (b == tagInt16) {
        if (j + 3 >= bytes.size()) return std::nullopt;
        length = static_cast<std::uint64_t>(bytes[j + 2]) | (static_cast<std::uint64_t>(bytes[j + 3]) << 8);
        start = j + 4;
    } else if (b == tagInt32) {
        if (j + 5 >= bytes.size()) return std::nullopt;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint64_t>(bytes[j + 2 + i]) << (8 * i);
        start = j + 6;
    } else {
        length = b;
        start = j + 2;
    }
    if (start > bytes.size() || length > bytes.size() - start) return std::nullopt;
    const std::string_view run = all.substr(start, static_cast<std::size_t>(length));
    if (!FileName::isValidUTF8(run)) return std::nullopt;
    return std::string(run);
}

std::optional<Decoded> decode(const Bytes& bytes) {
    if (!hasHeader(bytes)) return std::nullopt;
    if (const auto names = classNames(bytes)) {
        bool allowed = true;
        for (const std::string& name : *names) allowed = allowed && allowedClasses().count(name) > 0;
        if (allowed) {
            if (auto text = unarchive(bytes)) return Decoded{std::move(*text), std::string(structuredDecoder)};
        }
    }
    if (auto text = runText(bytes)) return Decoded{std::move(*text), std::string(runDecoder)};
    return std::nullopt;
}

}  // namespace orvo::Typedstream
