#include "OrvoCollectorKit/Wire/JSONValue.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// Objects up to this size are searched linearly; larger ones keep an index.
constexpr std::size_t kIndexThreshold = 8;

const icu::Normalizer2* nfcInstance() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode ec = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
        return U_SUCCESS(ec) ? n : nullptr;
    }();
    return instance;
}

// The key under which a name is indexed: its NFC form.
std::string indexKey(std::string_view name) {
    if (UTF8::isASCII(name)) return std::string(name);
    return nfc(name);
}

bool namesEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (UTF8::isASCII(a) && UTF8::isASCII(b)) return false;
    return canonicallyEqual(a, b);
}

}  // namespace

std::string nfc(std::string_view text) {
    if (UTF8::isASCII(text) || !UTF8::isValid(text)) return std::string(text);
    const icu::Normalizer2* n = nfcInstance();
    if (!n) return std::string(text);
    UErrorCode ec = U_ZERO_ERROR;
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (n->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    ec = U_ZERO_ERROR;
    n->normalizeUTF8(0, piece, sink, nullptr, ec);
    if (U_FAILURE(ec)) return std::string(text);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (UTF8::isASCII(a) && UTF8::isASCII(b)) return false;
    if (!UTF8::isValid(a) || !UTF8::isValid(b)) return false;
    return nfc(a) == nfc(b);
}

// ---- JSONValue ----

namespace {
[[noreturn]] void wrongCase(const char* wanted) { throw std::logic_error(std::string("JSON value is not ") + wanted); }
}  // namespace

bool JSONValue::asBool() const {
    if (auto* b = ifBool()) return *b;
    wrongCase("a boolean");
}
std::int64_t JSONValue::asInt() const {
    if (auto* i = ifInt()) return *i;
    wrongCase("an integer");
}
const std::string& JSONValue::asString() const {
    if (auto* s = ifString()) return *s;
    wrongCase("a string");
}
const JSONValue::Array& JSONValue::asArray() const {
    if (auto* a = ifArray()) return *a;
    wrongCase("an array");
}
JSONValue::Array& JSONValue::asArray() {
    if (auto* b = std::get_if<detail::DeepBox<Array>>(&v_)) return **b;
    wrongCase("an array");
}
const JSONObject& JSONValue::asObject() const {
    if (auto* o = ifObject()) return *o;
    wrongCase("an object");
}
JSONObject& JSONValue::asObject() {
    if (auto* b = std::get_if<detail::DeepBox<JSONObject>>(&v_)) return **b;
    wrongCase("an object");
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::Null:
            return true;
        case JSONValue::Kind::Bool:
            return *a.ifBool() == *b.ifBool();
        case JSONValue::Kind::Int:
            return *a.ifInt() == *b.ifInt();
        case JSONValue::Kind::String:
            return canonicallyEqual(*a.ifString(), *b.ifString());
        case JSONValue::Kind::Array:
            return *a.ifArray() == *b.ifArray();
        case JSONValue::Kind::Object:
            return *a.ifObject() == *b.ifObject();
    }
    return false;
}

// ---- JSONObject ----

JSONObject::JSONObject(std::initializer_list<Member> members) {
    members_.reserve(members.size());
    for (const Member& m : members) set(m.first, m.second);
}

JSONObject::JSONObject(const JSONObject& o)
    : members_(o.members_),
      index_(o.index_ ? std::make_unique<std::unordered_map<std::string, std::size_t>>(*o.index_) : nullptr) {}

JSONObject& JSONObject::operator=(const JSONObject& o) {
    if (this != &o) {
        JSONObject copy(o);
        *this = std::move(copy);
    }
    return *this;
}

std::ptrdiff_t JSONObject::indexOf(std::string_view name) const noexcept {
    if (index_) {
        try {
            auto it = index_->find(indexKey(name));
            return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
        } catch (...) {
            // Allocation failure while forming the key: fall back to a scan.
        }
    }
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (namesEqual(members_[i].first, name)) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

void JSONObject::rebuildIndex() {
    if (members_.size() <= kIndexThreshold) {
        index_.reset();
        return;
    }
    auto index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    index->reserve(members_.size() * 2);
    for (std::size_t i = 0; i < members_.size(); ++i) index->emplace(indexKey(members_[i].first), i);
    index_ = std::move(index);
}

JSONValue* JSONObject::emplace(std::string name) {
    if (indexOf(name) >= 0) return nullptr;
    if (index_) index_->emplace(indexKey(name), members_.size());
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple());
    if (!index_ && members_.size() > kIndexThreshold) rebuildIndex();
    return &members_.back().second;
}

bool JSONObject::insert(std::string name, JSONValue value) {
    JSONValue* slot = emplace(std::move(name));
    if (!slot) return false;
    *slot = std::move(value);
    return true;
}

void JSONObject::set(std::string name, JSONValue value) {
    std::ptrdiff_t i = indexOf(name);
    if (i >= 0) {
        members_[static_cast<std::size_t>(i)] = Member(std::move(name), std::move(value));
        return;
    }
    *emplace(std::move(name)) = std::move(value);
}

bool JSONObject::erase(std::string_view name) {
    std::ptrdiff_t i = indexOf(name);
    if (i < 0) return false;
    members_.erase(members_.begin() + i);
    if (index_) rebuildIndex();
    return true;
}

const JSONValue* JSONObject::find(std::string_view name) const noexcept {
    std::ptrdiff_t i = indexOf(name);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

JSONValue* JSONObject::find(std::string_view name) noexcept {
    std::ptrdiff_t i = indexOf(name);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.members_) {
        const JSONValue* other = b.find(name);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

}  // namespace orvo
