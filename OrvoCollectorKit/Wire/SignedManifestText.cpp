/*
 * Builds and reads the canonical text of a signed manifest without building its JSON tree.
 * SignedManifestWriter streams the body into TextBlocks while hashing it. The constructor writes
 * the header members up to an open entries list, add appends each entry plus its line for the
 * entries digest, and finish closes the list, writes the members that sort after it, signs the
 * body digest and appends digest and envelope. OutlineScanner does the reverse: it walks the
 * stored text by spans and hands each value to the strict reader one at a time.
 */
#include "OrvoCollectorKit/Wire/SignedManifestText.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

// ---- TextBlocks ----

void TextBlocks::append(std::string_view text) {
    while (!text.empty()) {
        // A new block starts when there is none or the last one is full. Every block except the
        // last is therefore exactly blockBytes long.
        if (blocks_.empty() || blocks_.back().size() == blockBytes) {
            blocks_.emplace_back();
            blocks_.back().reserve(blockBytes);  // filled to this size, never grown
        }
        std::string& block = blocks_.back();
        // For example, with 1,048,570 bytes already in the last block and 10 to append, 6 go here
        // and the remaining 4 start a new block.
        const std::size_t n = std::min(text.size(), blockBytes - block.size());
        block.append(text.data(), n);
        text.remove_prefix(n);
        size_ += n;
    }
}

std::vector<std::string_view> TextBlocks::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(blocks_.size());
    for (const auto& block : blocks_) out.emplace_back(block);
    return out;
}

std::string TextBlocks::joined() const {
    std::string out;
    out.reserve(size_);
    for (const auto& block : blocks_) out += block;
    return out;
}

void TextBlocks::clear() noexcept {
    blocks_.clear();
    // shrink_to_fit also releases the vector's own array, not only the strings it held.
    blocks_.shrink_to_fit();
    size_ = 0;
}

// ---- SignedManifestWriter ----

namespace {

// Nesting of an entry in a body: the body, its "entries" list, the entry.
constexpr int entryDepthInBody = 2;
// The same within the signed object, which holds the body.
constexpr int entryDepthInSigned = 3;

}  // namespace

SignedManifestWriter::SignedManifestWriter(const ManifestBody& header) {
    ManifestBody members = header;
    members.entries.clear();  // written one at a time by add
    // strictValue throws for a member the strict reader would refuse. The members are then sorted
    // by UTF-16 code units, as JCS orders them, rather than by bytes.
    const JSONValue value = JCS::strictValue(members.toJSON());
    std::vector<const JSONObject::Member*> order;
    for (const auto& m : value.asObject().members()) order.push_back(&m);
    std::sort(order.begin(), order.end(), [](const JSONObject::Member* a, const JSONObject::Member* b) {
        return JCS::lessUTF16(a->first, b->first);
    });
    // The opening "body": goes only into the text, not through put, so the body digest covers just
    // the body object. Writing body first matches canonical order, because body, digest and
    // envelope already sort in that order.
    text_.append("{\"body\":");
    put("{");
    // Members that sort before entries are written now. Those after it are saved as canonical text
    // in after_ and written by finish, once the entries are complete.
    bool entries = false;
    for (const JSONObject::Member* m : order) {
        if (entries) {
            after_.emplace_back(m->first, JCS::canonicalString(m->second));
        } else if (m->first == "entries") {
            // "entries_sha256", which depends on them, sorts after the list.
            member(m->first, "[");
            entries = true;
        } else {
            member(m->first, JCS::canonicalString(m->second));
        }
    }
    // Without an entries member there is nowhere to place the entries add writes, so construction
    // fails.
    if (!entries) throw std::logic_error("manifest body without entries");
}

void SignedManifestWriter::put(std::string_view text) {
    text_.append(text);
    body_.update(text);
}

void SignedManifestWriter::member(const std::string& name, std::string_view canonicalValue) {
    scratch_.clear();
    // first_ is shared by the constructor and finish, so the comma rule spans members written by
    // both.
    if (!first_) scratch_.push_back(',');
    first_ = false;
    JCS::escape(name, scratch_);
    scratch_.push_back(':');
    scratch_.append(canonicalValue);
    put(scratch_);
}

void SignedManifestWriter::add(const ManifestEntry& entry) {
    JSONValue value = entry.toJSON();
    // The ordinal is always count_, the zero-based position, so the third entry added gets 2.
    value.asObject().set("ordinal", JSONValue(count_));
    // The entry is checked as nested two levels inside the body object.
    value = JCS::strictValue(std::move(value), entryDepthInBody);
    scratch_.clear();
    // A comma precedes every entry except the first.
    if (count_ > 0) scratch_.push_back(',');
    JCS::serialize(value, scratch_);
    put(scratch_);
    // Its line of the entries text: the ordinals are the positions, so the
    // lines are already in their order.
    scratch_.clear();
    // The first-line flag and the ordinal shape the line. entryLines_ hashes these lines into the
    // value finish writes as entries_sha256.
    CollectorDigest::appendEntryLine(scratch_, count_ == 0, count_, entry.entryId, entry.sha256);
    entryLines_.update(scratch_);
    ++count_;
}

SignedManifestWriter::Signed SignedManifestWriter::finish(SigningPurpose purpose, const CollectorSigner& signer,
                                                          std::optional<std::string> generatedAt) {
    // The list is closed first, because the entries digest is final only once no more entries can
    // be added.
    put("]");
    const std::string entriesDigest = CollectorDigest::hex(entryLines_.finish());
    for (const auto& [name, value] : after_) {
        // If the header's JSON carries entries_sha256, its value is replaced by the digest
        // computed here, so it always matches the entries written.
        if (name == "entries_sha256") {
            std::string quoted;
            JCS::escape(entriesDigest, quoted);
            member(name, quoted);
        } else {
            member(name, value);
        }
    }
    // The body digest covers exactly the bytes passed to put, from the body's opening brace to
    // this closing one.
    put("}");
    Signed out;
    out.digest = CollectorDigest::hex(body_.finish());
    // Only the hex body digest is signed, through envelopeFor, together with the purpose.
    const JSONObject envelope = CollectorSignature::envelopeFor(out.digest, purpose, signer, std::move(generatedAt));
    scratch_.assign(",\"digest\":");
    JCS::escape(out.digest, scratch_);
    scratch_.append(",\"envelope\":");
    JCS::serialize(JSONValue(envelope), scratch_);
    scratch_.push_back('}');
    text_.append(scratch_);
    // Moving the text out leaves the writer empty, so finish is meant to be called only once.
    out.text = std::move(text_);
    text_ = TextBlocks{};
    return out;
}

// ---- SignedManifestOutline ----

namespace {

// Walks the members of a kept manifest's text; values are checked by the
// strict reader one at a time, each where it lies in the whole.
class OutlineScanner {
public:
    explicit OutlineScanner(std::string_view text) : t_(text) {}

    // Top-level members are handled by name. body is walked in place, digest must be a text, and
    // envelope must be an object. Any other member is still parsed in full, so the whole text gets
    // checked.
    SignedManifestOutline read() {
        SignedManifestOutline outline;
        bool body = false, digest = false, envelope = false;
        members(0, [&](const std::string& name, std::size_t start, std::size_t end) {
            if (name == "body") {
                body = true;
                readBody(start, end, outline);
            } else if (name == "digest") {
                // Depth 1 checks the span as a value nested inside the top-level object.
                const JSONValue value = JCS::parseNested(t_.substr(start, end - start), 1);
                if (const std::string* text = value.ifString()) {
                    outline.digest = *text;
                    digest = true;
                }
            } else {
                const JSONValue value = JCS::parseNested(t_.substr(start, end - start), 1);
                if (name == "envelope") envelope = value.isObject();
            }
        });
        skipWhitespace();
        // Only whitespace may follow the closing brace.
        if (pos_ != t_.size()) throw JCSError::trailingContent(pos_);
        // A digest that is not a text leaves digest false and ends here as not a signed object.
        if (!body || !digest || !envelope) throw DecodingError::dataCorrupted("not a signed object");
        return outline;
    }

private:
    void readBody(std::size_t start, std::size_t end, SignedManifestOutline& outline) {
        // valueEnd has proved the span is one whole value but not its type, so a non-object body
        // is refused before it is walked.
        if (t_[start] != '{') throw DecodingError::dataCorrupted("manifest body is not an object");
        // pos_ is borrowed for the nested walk and restored afterwards. The caller's members then
        // moves it past the value.
        const std::size_t resume = pos_;
        pos_ = start;
        bool entries = false;
        members(1, [&](const std::string& name, std::size_t from, std::size_t to) {
            if (name == "entries") {
                entries = readEntries(from, to, outline);
                return;
            }
            const JSONValue value = JCS::parseNested(t_.substr(from, to - from), 2);
            if (name == "device_id")
                if (const std::string* text = value.ifString()) outline.deviceID = *text;
        });
        // The nested walk must stop exactly where valueEnd said the body ends. Otherwise the
        // bracket count and the strict structure disagree.
        if (pos_ != end) throw JCSError::malformed(pos_);
        pos_ = resume;
        if (!entries) throw DecodingError::dataCorrupted("manifest body without an entries list");
    }

    bool readEntries(std::size_t start, std::size_t end, SignedManifestOutline& outline) {
        // An entries value that is not a list is still strictly checked, but it is reported as no
        // list, so readBody then refuses the body.
        if (t_[start] != '[') {
            JCS::parseNested(t_.substr(start, end - start), 2);
            return false;
        }
        const std::size_t resume = pos_;
        pos_ = start + 1;
        skipWhitespace();
        // An empty list is just the two brackets, possibly with whitespace between them.
        if (pos_ < end && t_[pos_] == ']') {
            ++pos_;
        } else {
            for (;;) {
                skipWhitespace();
                const std::size_t from = pos_;
                const std::size_t to = valueEnd(from);
                // Each entry is parsed on its own at depth 3 (signed object, body, list) and
                // decoded, but only its entryId is kept.
                const JSONValue entry = JCS::parseNested(t_.substr(from, to - from), entryDepthInSigned);
                outline.entryIDs.push_back(ManifestEntry::fromJSON(entry).entryId);
                pos_ = to;
                if (closedAfter(']')) break;
            }
        }
        if (pos_ != end) throw JCSError::malformed(pos_);
        pos_ = resume;
        return true;
    }

    // The members of the object at the position, each handed on as its name
    // and the span of its value; leaves the position after the object.
    template <class Visit>
    void members(int depth, Visit&& visit) {
        skipWhitespace();
        if (pos_ >= t_.size() || t_[pos_] != '{') throw JCSError::malformed(pos_);
        ++pos_;
        skipWhitespace();
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
            return;
        }
        // A repeated name within one object is refused, as the strict reader would refuse it.
        std::set<std::string> seen;
        for (;;) {
            skipWhitespace();
            if (pos_ >= t_.size() || t_[pos_] != '"') throw JCSError::malformed(pos_);
            const std::size_t nameEnd = valueEnd(pos_);
            // The name's span is parsed strictly as a string, so any escapes in it are decoded and
            // checked.
            std::string name = JCS::parseNested(t_.substr(pos_, nameEnd - pos_), depth + 1).asString();
            if (!seen.insert(name).second) throw JCSError::duplicateMember(name);
            pos_ = nameEnd;
            skipWhitespace();
            if (pos_ >= t_.size() || t_[pos_] != ':') throw JCSError::malformed(pos_);
            ++pos_;
            skipWhitespace();
            const std::size_t start = pos_;
            const std::size_t end = valueEnd(start);
            visit(name, start, end);
            pos_ = end;
            if (closedAfter('}')) return;
        }
    }

    // After a member or element: true past the closing bracket, false past a
    // comma (another follows); anything else is malformed.
    bool closedAfter(char close) {
        skipWhitespace();
        // Each member or element must be followed by a comma or the expected closing bracket.
        if (pos_ >= t_.size() || (t_[pos_] != ',' && t_[pos_] != close)) throw JCSError::malformed(pos_);
        return t_[pos_++] == close;
    }

    // Where the value that starts at `at` ends: strings skipped whole,
    // brackets counted. What lies between is left to the strict reader.
    std::size_t valueEnd(std::size_t at) const {
        const std::size_t n = t_.size();
        if (at >= n) throw JCSError::malformed(at);
        const auto stringEnd = [&](std::size_t i) {  // i: the opening quote
            // A backslash skips the character after it, so an escaped quote does not end the
            // string.
            for (++i; i < n && t_[i] != '"'; ++i)
                if (t_[i] == '\\') ++i;
            if (i >= n) throw JCSError::malformed(n);
            return i;  // the closing quote
        };
        const char c = t_[at];
        if (c == '"') return stringEnd(at) + 1;
        if (c == '{' || c == '[') {
            // Strings are skipped whole, so brackets inside them are not counted. For {"a":[1]}
            // the depth goes 1, 2, 1, 0, ending at the final brace.
            std::size_t depth = 0;
            for (std::size_t i = at; i < n; ++i) {
                const char d = t_[i];
                if (d == '"') {
                    i = stringEnd(i);
                } else if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) return i + 1;
                }
            }
            throw JCSError::malformed(n);
        }
        // Numbers, true, false and null run until a delimiter or whitespace. An empty run means no
        // value starts here.
        std::size_t i = at;
        while (i < n && t_[i] != ',' && t_[i] != ']' && t_[i] != '}' && t_[i] != ' ' && t_[i] != '\t' &&
               t_[i] != '\n' && t_[i] != '\r')
            ++i;
        if (i == at) throw JCSError::malformed(at);
        return i;
    }

    void skipWhitespace() noexcept {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
    }

    std::string_view t_;
    std::size_t pos_ = 0;
};

}  // namespace

SignedManifestOutline SignedManifestOutline::read(std::string_view text) { return OutlineScanner(text).read(); }

}  // namespace orvo
