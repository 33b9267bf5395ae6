#include "OrvoCollectorKit/Wire/JSONValue.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "OrvoCollectorKit/Wire/HugePages.h"
#include "OrvoCollectorKit/Wire/JSONSlabs.h"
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

// The text, array or object of a value lives in a block of 32 bytes, and
// the elements of a small array or object in a block of a multiple of 16
// bytes up to 1 KiB, carved from slabs and kept on free lists, one per size
// class and thread: a document holds about one such block per string and
// container, and a block from malloc costs 16 bytes more and a call that
// touches its neighbours. Slabs are never given back (blocks move between
// threads with the values in them); a thread that ends hands its free blocks
// to the shared lists, where other threads take them from first, and the
// unused end of its slab, which the next thread in need of room carves on
// (a program that starts threads over and over, one batch of uploads after
// another, would otherwise leave most of a slab behind each time).
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 64;  // blocks of 16, 32, ... 1,024 bytes
constexpr std::size_t kLargestBlock = kGrain * kClasses;
constexpr std::size_t kBlock = 32;  // of a value's text, array or object
constexpr std::size_t kSlab = 64 * 1024;
// A thread that has carved this many small slabs is building large
// documents: its next slabs are one huge page each, asked for and mapped in
// one call before first use, so that a document's blocks cost no fault per
// 4 KiB page (where huge pages are refused, too).
constexpr std::size_t kSmallSlabs = 16;
constexpr std::size_t kBatch = 256;           // blocks taken from a shared list at once
constexpr std::size_t kThreadFree = 16 * 1024;  // free blocks of a class a thread keeps before sharing them

constexpr std::size_t classOf(std::size_t bytes) noexcept { return bytes <= kGrain ? 0 : (bytes - 1) / kGrain; }
constexpr std::size_t blockSize(std::size_t cls) noexcept { return (cls + 1) * kGrain; }

struct FreeBlock {
    FreeBlock* next;
};

// The unused end of a slab whose thread ended, carved on by a later one.
struct SlabRest {
    char* next;
    char* end;
};

struct SharedBlocks {
    std::mutex mutex;
    FreeBlock* free[kClasses] = {};
    std::vector<void*> slabs;  // every slab ever made, so that none counts as lost
    std::vector<SlabRest> rests;  // at most one per slab
};
SharedBlocks& sharedBlocks() {
    static SharedBlocks* shared = new SharedBlocks;  // outlives values destroyed at exit
    return *shared;
}

struct FreeList {
    FreeBlock* free;
    FreeBlock* last;  // of the list, to hand it over whole
    std::size_t count;
};

// Trivially destructible, so still usable while the thread's other
// thread-local objects are destroyed.
struct ThreadBlocks {
    FreeList lists[kClasses];
    char* next;  // the unused end of the thread's slab
    char* end;
    std::size_t slabs;  // carved by this thread
    bool ended;  // from here on straight to and from the shared lists
};
constinit thread_local ThreadBlocks tb{};

void poison(void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(FreeBlock), size - sizeof(FreeBlock));
#else
    (void)block;
    (void)size;
#endif
}
void unpoison(void* block, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

void shareFreeBlocks(std::size_t cls) noexcept {
    FreeList& list = tb.lists[cls];
    if (!list.free) return;
    SharedBlocks& shared = sharedBlocks();
    std::lock_guard lock(shared.mutex);
    list.last->next = shared.free[cls];
    shared.free[cls] = list.free;
    list.free = list.last = nullptr;
    list.count = 0;
}

// Hands a slab's unused end to the shared rests (the caller holds the lock);
// an end too short for any block, or one that cannot be recorded, stays unused.
void keepRest(SharedBlocks& shared, char* next, char* end) noexcept {
    if (!next || static_cast<std::size_t>(end - next) < kGrain) return;
    try {
        shared.rests.push_back(SlabRest{next, end});
    } catch (const std::bad_alloc&) {
        // Not recorded: the end stays unused, as one too short would.
    }
}

// Takes a shared rest with room for a block of `size` (the caller holds the
// lock): the last one handed over that has it, so a thread goes on where the
// one before it stopped.
std::optional<SlabRest> takeRest(SharedBlocks& shared, std::size_t size) noexcept {
    for (std::size_t i = shared.rests.size(); i-- > 0;) {
        const SlabRest rest = shared.rests[i];
        if (static_cast<std::size_t>(rest.end - rest.next) < size) continue;
        shared.rests[i] = shared.rests.back();
        shared.rests.pop_back();
        return rest;
    }
    return std::nullopt;
}

struct ThreadEnd {
    ~ThreadEnd() {
        for (std::size_t cls = 0; cls < kClasses; ++cls) shareFreeBlocks(cls);
        {
            SharedBlocks& shared = sharedBlocks();
            std::lock_guard lock(shared.mutex);
            keepRest(shared, tb.next, tb.end);
        }
        tb.next = tb.end = nullptr;
        tb.ended = true;
    }
};
thread_local ThreadEnd threadEnd;

void* newBlock(std::size_t cls) {
    const std::size_t size = blockSize(cls);
    FreeList& list = tb.lists[cls];
    if (FreeBlock* b = list.free) {
        unpoison(b, size);
        list.free = b->next;
        if (!list.free) list.last = nullptr;
        --list.count;
        return b;
    }
    SharedBlocks& shared = sharedBlocks();
    bool slabFull = static_cast<std::size_t>(tb.end - tb.next) < size;
    if (tb.ended) {
        std::lock_guard lock(shared.mutex);
        if (FreeBlock* b = shared.free[cls]) {
            unpoison(b, size);
            shared.free[cls] = b->next;
            return b;
        }
        // One block off a shared rest; what is left of it stays shared.
        if (const auto rest = takeRest(shared, size)) {
            keepRest(shared, rest->next + size, rest->end);
            unpoison(rest->next, size);
            return rest->next;
        }
    } else if (slabFull) {
        (void)&threadEnd;  // this thread hands its blocks and its slab's end back when it ends
        std::lock_guard lock(shared.mutex);
        if (shared.free[cls]) {
            // A batch of the shared blocks becomes this thread's free list.
            FreeBlock* first = shared.free[cls];
            FreeBlock* b = first;
            std::size_t n = 1;
            for (; n < kBatch && b->next; ++n) b = b->next;
            shared.free[cls] = b->next;
            b->next = nullptr;
            list.free = first;
            list.last = b;
            list.count = n;
            return newBlock(cls);
        }
        // The end of a slab an ended thread left: carved on here. The end of
        // this thread's own slab, too short for this block, is left for others.
        if (const auto rest = takeRest(shared, size)) {
            keepRest(shared, tb.next, tb.end);
            tb.next = rest->next;
            tb.end = rest->end;
            slabFull = false;
        }
    }
    if (slabFull || tb.ended) {
        const bool huge = !tb.ended && tb.slabs >= kSmallSlabs;
        const std::size_t slabSize = huge ? hugePageSize : kSlab;
        void* slab = huge ? ::operator new(slabSize, std::align_val_t{hugePageSize}) : ::operator new(slabSize);
        {
            std::lock_guard lock(shared.mutex);
            try {
                shared.slabs.push_back(slab);
                if (!tb.ended) keepRest(shared, tb.next, tb.end);  // too short for this block, not for others
            } catch (...) {
                if (huge)
                    ::operator delete(slab, std::align_val_t{hugePageSize});
                else
                    ::operator delete(slab);
                throw;
            }
        }
        if (huge) {
            adviseHugePages(slab, slabSize);
            populatePages(slab, slabSize);
        }
        ++tb.slabs;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(slab, slabSize);
#endif
        if (tb.ended) {
            // Rare (values made while the thread ends): the rest of the slab is shared.
            {
                std::lock_guard lock(shared.mutex);
                keepRest(shared, static_cast<char*>(slab) + size, static_cast<char*>(slab) + slabSize);
            }
            unpoison(slab, size);
            return slab;
        }
        tb.next = static_cast<char*>(slab);
        tb.end = tb.next + slabSize;
    }
    void* b = tb.next;
    tb.next += size;
    unpoison(b, size);
    return b;
}

void deleteBlock(void* p, std::size_t cls) noexcept {
    const std::size_t size = blockSize(cls);
    // Wiped: a short text lives inside its block, and a free block must not
    // keep what a value held (a token, a key) for as long as the process runs.
    std::memset(p, 0, size);
    auto* b = static_cast<FreeBlock*>(p);
    if (tb.ended) {
        SharedBlocks& shared = sharedBlocks();
        std::lock_guard lock(shared.mutex);
        b->next = shared.free[cls];
        shared.free[cls] = b;
        poison(b, size);
        return;
    }
    FreeList& list = tb.lists[cls];
    b->next = list.free;
    poison(b, size);
    if (!list.free) {
        (void)&threadEnd;
        list.last = b;
    }
    list.free = b;
    if (++list.count >= kThreadFree) shareFreeBlocks(cls);
}

void* newBlock() { return newBlock(classOf(kBlock)); }
void deleteBlock(void* p) noexcept { deleteBlock(p, classOf(kBlock)); }

template <class T, class... Args>
T* make(Args&&... args) {
    static_assert(sizeof(T) <= kBlock && alignof(T) <= alignof(std::max_align_t));
    void* p = newBlock();
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        deleteBlock(p);
        throw;
    }
}

template <class T>
void destroy(T* p) noexcept {
    p->~T();
    deleteBlock(p);
}
}  // namespace

std::size_t detail::jsonSlabsMade() noexcept {
    SharedBlocks& shared = sharedBlocks();
    std::lock_guard lock(shared.mutex);
    return shared.slabs.size();
}

void* detail::allocateElements(std::size_t bytes) {
    if (bytes > kLargestBlock) return ::operator new(bytes);
    return newBlock(classOf(bytes));
}

void detail::freeElements(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes > kLargestBlock) {
        ::operator delete(p);  // clang sizes no deallocation unless asked
        return;
    }
    deleteBlock(p, classOf(bytes));
}

JSONArray::JSONArray(const std::vector<JSONValue>& values) : Base(values.begin(), values.end()) {}

JSONArray::operator std::vector<JSONValue>() const { return std::vector<JSONValue>(begin(), end()); }

JSONValue::JSONValue(std::string s) {
    u_.s = make<std::string>(std::move(s));
    tag_ = Tag::String;
}
JSONValue::JSONValue(std::string_view s) {
    u_.s = make<std::string>(s);
    tag_ = Tag::String;
}
JSONValue::JSONValue(const char* s) {
    u_.s = make<std::string>(s);
    tag_ = Tag::String;
}
JSONValue::JSONValue(Array a) {
    u_.a = make<Array>(std::move(a));
    tag_ = Tag::Array;
}
JSONValue::JSONValue(JSONObject o) {
    u_.o = make<JSONObject>(std::move(o));
    tag_ = Tag::Object;
}

JSONValue::JSONValue(const JSONValue& other) {
    switch (other.tag_) {
        case Tag::String:
            u_.s = make<std::string>(*other.u_.s);
            break;
        case Tag::Array:
            u_.a = make<Array>(*other.u_.a);
            break;
        case Tag::Object:
            u_.o = make<JSONObject>(*other.u_.o);
            break;
        default:
            u_ = other.u_;
    }
    tag_ = other.tag_;
}

JSONValue& JSONValue::operator=(const JSONValue& other) {
    if (this != &other) {
        JSONValue copy(other);  // first: `other` may live inside this value
        *this = std::move(copy);
    }
    return *this;
}

void JSONValue::release() noexcept {
    switch (tag_) {
        case Tag::String:
            destroy(u_.s);
            break;
        case Tag::Array:
            destroy(u_.a);
            break;
        case Tag::Object:
            destroy(u_.o);
            break;
        default:
            break;
    }
    tag_ = Tag::Null;
}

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
    if (tag_ == Tag::Array) return *u_.a;
    wrongCase("an array");
}
const JSONObject& JSONValue::asObject() const {
    if (auto* o = ifObject()) return *o;
    wrongCase("an object");
}
JSONObject& JSONValue::asObject() {
    if (tag_ == Tag::Object) return *u_.o;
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

namespace {
// The first of the keys (in order of position) at or after position i.
template <class Keys>
auto keyFor(Keys& keys, std::size_t i) noexcept {
    return std::lower_bound(keys.begin(), keys.end(), i, [](const auto& k, std::size_t p) { return k.first < p; });
}
}  // namespace

std::string_view JSONObject::keyAt(std::size_t i) const noexcept {
    if (index_ && !index_->keys.empty()) {
        const auto it = keyFor(index_->keys, i);
        if (it != index_->keys.end() && it->first == i) return it->second;
    }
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
    const std::size_t n = members_.size();
    if (!index_ || index_->keys.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::string_view(members_[i].first) == key) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    // The NFC keys in step with the members.
    auto next = index_->keys.begin();
    const auto last = index_->keys.end();
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view k = members_[i].first;
        if (next != last && next->first == i) k = (next++)->second;
        if (k == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::ptrdiff_t JSONObject::lookup(std::string_view name) const noexcept {
    try {
        if (isOwnKey(name)) return indexOf(name);
        return indexOf(nfc(name));
    } catch (const std::bad_alloc&) {
        // Allocation failure while normalising: compare the bytes as given.
        return indexOf(name);
    }
}

void JSONObject::setKey(std::size_t i, std::string key) {
    if (!index_) {
        if (key.empty()) return;
        index_ = std::make_unique<Index>();
    }
    auto& keys = index_->keys;
    const auto it = keyFor(keys, i);
    const bool present = it != keys.end() && it->first == i;
    if (key.empty()) {
        if (present) keys.erase(it);
    } else if (present) {
        it->second = std::move(key);
    } else {
        keys.emplace(it, i, std::move(key));
    }
}

void JSONObject::dropKeyAbove(std::size_t i) noexcept {
    if (!index_) return;
    auto& keys = index_->keys;
    auto it = keyFor(keys, i);
    if (it != keys.end() && it->first == i) it = keys.erase(it);
    for (; it != keys.end(); ++it) --it->first;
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

void JSONObject::rebuildSlots(std::size_t room) {
    room = std::max(room, members_.size() * 2);  // growing: room to double
    if (members_.size() <= kIndexThreshold && room <= kIndexThreshold * 2) {
        if (index_) {
            index_->slots.clear();
            index_->slots.shrink_to_fit();
            if (index_->keys.empty()) index_.reset();
        }
        return;
    }
    if (room >= UINT32_MAX / 4) throw std::length_error("JSON object too large");
    if (!index_) index_ = std::make_unique<Index>();
    std::size_t capacity = 64;
    while (capacity < room * 2) capacity *= 2;  // at most half full
    std::vector<std::uint32_t> slots(capacity, 0);
    const std::size_t mask = capacity - 1;
    auto next = index_->keys.begin();  // the NFC keys in step with the members
    const auto last = index_->keys.end();
    for (std::size_t i = 0; i < members_.size(); ++i) {
        std::string_view k = members_[i].first;
        if (next != last && next->first == i) k = (next++)->second;
        std::size_t s = hashKey(k) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = static_cast<std::uint32_t>(i + 1);
    }
    index_->slots = std::move(slots);
}

void JSONObject::reserve(std::size_t n) {
    members_.reserve(n);
    if (n > kIndexThreshold * 2 && (!index_ || index_->slots.size() < n * 2)) rebuildSlots(n);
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
        if (!key.empty()) setKey(position, std::move(key));
        if (indexed)
            addSlot(position, hash);
        else if (members_.size() > kIndexThreshold)
            rebuildSlots();
    } catch (...) {
        members_.pop_back();
        dropKeyAbove(position);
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
        dropKeyAbove(static_cast<std::size_t>(i));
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

bool detail::JSONBuild::full(const JSONObject& o) noexcept { return o.members_.size() == o.members_.capacity(); }

bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.members_) {
        const JSONValue* other = b.find(name);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

}  // namespace orvo
