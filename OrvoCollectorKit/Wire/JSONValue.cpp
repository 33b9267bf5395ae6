#include "OrvoCollectorKit/Wire/JSONValue.h"

#include <functional>
#include <iterator>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

// Objects up to this size are searched linearly; larger ones keep an index.
// A manifest entry (about 15 members) stays below it.
constexpr std::size_t kIndexThreshold = 32;
// From this size the parser hands its buffer over instead of copying it.
constexpr std::size_t kHandOverMembers = 2048;

const icu::Normalizer2* nfcInstance() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode ec = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
        return U_SUCCESS(ec) ? n : nullptr;
    }();
    return instance;
}

// Whether the name is its own key: ASCII, already in NFC, or not UTF-8 at
// all (compared as bytes).
bool isOwnKey(std::string_view name) {
    if (UTF8::isASCII(name) || !UTF8::isValid(name)) return true;
    const icu::Normalizer2* n = nfcInstance();
    if (!n) return true;
    UErrorCode ec = U_ZERO_ERROR;
    const bool normalized =
        n->isNormalizedUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), ec);
    return U_FAILURE(ec) || normalized;
}

std::size_t hashKey(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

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
    if (auto* a = std::get_if<Array>(&v_)) return *a;
    wrongCase("an array");
}
const JSONObject& JSONValue::asObject() const {
    if (auto* o = ifObject()) return *o;
    wrongCase("an object");
}
JSONObject& JSONValue::asObject() {
    if (auto* o = std::get_if<JSONObject>(&v_)) return *o;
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
    : members_(o.members_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}

JSONObject& JSONObject::operator=(const JSONObject& o) {
    if (this != &o) {
        JSONObject copy(o);
        *this = std::move(copy);
    }
    return *this;
}

std::string_view JSONObject::keyAt(std::size_t i) const noexcept {
    if (index_ && !index_->keys.empty() && !index_->keys[i].empty()) return index_->keys[i];
    return members_[i].first;
}

std::ptrdiff_t JSONObject::indexOf(std::string_view key, std::size_t hash) const noexcept {
    const auto& slots = index_->slots;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        if (slots[s] == 0) return -1;
        const std::size_t i = slots[s] - 1;
        if (keyAt(i) == key) return static_cast<std::ptrdiff_t>(i);
    }
}

std::ptrdiff_t JSONObject::indexOf(std::string_view key) const noexcept {
    if (index_ && !index_->slots.empty()) return indexOf(key, hashKey(key));
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (keyAt(i) == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

std::ptrdiff_t JSONObject::lookup(std::string_view name) const noexcept {
    try {
        if (isOwnKey(name)) return indexOf(name);
        return indexOf(nfc(name));
    } catch (...) {
        // Allocation failure while normalising: compare the bytes as given.
        return indexOf(name);
    }
}

void JSONObject::setKey(std::size_t i, std::string key) {
    if (key.empty()) {
        if (index_ && !index_->keys.empty()) index_->keys[i].clear();
        return;
    }
    if (!index_) index_ = std::make_unique<Index>();
    if (index_->keys.empty()) index_->keys.resize(members_.size());
    index_->keys[i] = std::move(key);
}

void JSONObject::addSlot(std::size_t position, std::size_t hash) {
    auto& slots = index_->slots;
    if ((position + 1) * 2 > slots.size()) {
        rebuildSlots();
        return;
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(position + 1);
}

void JSONObject::rebuildSlots() {
    if (members_.size() <= kIndexThreshold) {
        if (index_) {
            index_->slots.clear();
            index_->slots.shrink_to_fit();
            if (index_->keys.empty()) index_.reset();
        }
        return;
    }
    if (members_.size() >= UINT32_MAX / 4) throw std::length_error("JSON object too large");
    if (!index_) index_ = std::make_unique<Index>();
    std::size_t capacity = 64;
    while (capacity < members_.size() * 4) capacity *= 2;  // at most half full after growing
    std::vector<std::uint32_t> slots(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        std::size_t s = hashKey(keyAt(i)) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = static_cast<std::uint32_t>(i + 1);
    }
    index_->slots = std::move(slots);
}

JSONValue* JSONObject::emplace(std::string name) {
    std::string key;  // the NFC form, when the name is not its own
    if (!isOwnKey(name)) key = nfc(name);
    const std::string_view k = key.empty() ? std::string_view(name) : std::string_view(key);
    const bool indexed = index_ && !index_->slots.empty();
    const std::size_t hash = indexed ? hashKey(k) : 0;
    if ((indexed ? indexOf(k, hash) : indexOf(k)) >= 0) return nullptr;
    const std::size_t position = members_.size();
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple());
    try {
        if (index_ && !index_->keys.empty())
            index_->keys.emplace_back();  // keys stay in step with the members
        if (!key.empty()) setKey(position, std::move(key));
        if (indexed)
            addSlot(position, hash);
        else if (members_.size() > kIndexThreshold)
            rebuildSlots();
    } catch (...) {
        members_.pop_back();
        if (index_ && index_->keys.size() > members_.size()) index_->keys.resize(members_.size());
        throw;
    }
    return &members_.back().second;
}

bool JSONObject::insert(std::string name, JSONValue value) {
    JSONValue* slot = emplace(std::move(name));
    if (!slot) return false;
    *slot = std::move(value);
    return true;
}

void JSONObject::set(std::string name, JSONValue value) {
    std::string key;
    if (!isOwnKey(name)) key = nfc(name);
    const std::ptrdiff_t i = indexOf(key.empty() ? std::string_view(name) : std::string_view(key));
    if (i >= 0) {
        // An equivalent name has the same NFC form: the index stays as it is.
        const auto at = static_cast<std::size_t>(i);
        setKey(at, std::move(key));
        members_[at] = Member(std::move(name), std::move(value));
        return;
    }
    *emplace(std::move(name)) = std::move(value);
}

bool JSONObject::erase(std::string_view name) {
    const std::ptrdiff_t i = lookup(name);
    if (i < 0) return false;
    members_.erase(members_.begin() + i);
    if (index_) {
        if (!index_->keys.empty()) index_->keys.erase(index_->keys.begin() + i);
        rebuildSlots();
    }
    return true;
}

const JSONValue* JSONObject::find(std::string_view name) const noexcept {
    const std::ptrdiff_t i = lookup(name);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

JSONValue* JSONObject::find(std::string_view name) noexcept {
    const std::ptrdiff_t i = lookup(name);
    return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

JSONObject detail::JSONBuild::take(JSONObject& scratch) {
    JSONObject out;
    if (scratch.members_.size() >= kHandOverMembers) {
        // Large: the buffer itself changes hands; its unused tail is never touched.
        out.members_ = std::move(scratch.members_);
        scratch.members_ = {};
    } else {
        out.members_.reserve(scratch.members_.size());
        std::move(scratch.members_.begin(), scratch.members_.end(), std::back_inserter(out.members_));
        scratch.members_.clear();
    }
    out.index_ = std::move(scratch.index_);
    return out;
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
