/*
 * Turns manifest entries into the golden fixture JSON and renders it as indented text. document
 * sorts entries by locator bytes and maps each through entryObject, then wraps the list with the
 * spec string. render walks the value recursively through write. It sorts object members by UTF-16
 * code units and leaves scalars and empty containers to JCS::serialize, so the same entries give
 * the same bytes.
 */
#include "OrvoCollectorKit/Walk/FixtureGolden.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace FixtureGolden {

namespace {

// An absent value becomes JSON null, so each of these keys is always present in the object.
JSONValue orNull(const std::optional<std::string>& v) { return v ? JSONValue(*v) : JSONValue(); }

JSONValue entryObject(const ManifestEntry& entry, const std::string& home) {
    JSONObject o;
    std::string locator = entry.locator;
    // The prefix includes the slash, so home "/h/a" does not match "/h/ab/x". Only home.size()
    // bytes are replaced, keeping the slash: "/h/a/x" becomes "~/x". A locator equal to home stays
    // unchanged.
    const std::string prefix = home + "/";
    if (locator.rfind(prefix, 0) == 0) {
        locator.replace(0, home.size(), "~");
    }
    o.set("locator", std::move(locator));
    o.set("size", entry.size ? JSONValue(*entry.size) : JSONValue());
    o.set("sha256", orNull(entry.sha256));
    o.set("mime", orNull(entry.mime));
    o.set("tier", std::string(text(entry.tier)));
    JSONValue::Array flags;
    for (EntryFlag f : entry.flags) flags.emplace_back(std::string(text(f)));
    o.set("flags", JSONValue(std::move(flags)));
    // A missing record is written as null rather than left out.
    o.set("record", entry.record ? *entry.record : JSONValue());
    JSONValue::Array xattrs;
    for (const EntryXattr& x : entry.xattrs) {
        JSONObject a;
        a.set("name", x.name);
        a.set("raw_sha256", x.rawSha256);
        // Unlike the top-level fields, raw_b64 and decoded are left out when absent rather than
        // set to null.
        if (x.rawB64) a.set("raw_b64", *x.rawB64);
        if (x.decoded) a.set("decoded", *x.decoded);
        xattrs.emplace_back(std::move(a));
    }
    o.set("xattrs", JSONValue(std::move(xattrs)));
    // Symlink entries get no "times" key. Other entries keep only mtime and birthtime, those
    // present, so change times never reach the golden text.
    if (entry.times && !entry.hasFlag(EntryFlag::symlink)) {
        JSONObject times;
        for (const char* key : {"mtime", "birthtime"}) {
            auto it = entry.times->values.find(key);
            if (it != entry.times->values.end()) times.set(key, it->second);
        }
        o.set("times", JSONValue(std::move(times)));
    }
    return JSONValue(std::move(o));
}

// Two spaces per nesting level.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write(const JSONValue& value, int level, std::string& out) {
    // Only non-empty objects are expanded. Member pointers are sorted so the object itself is left
    // untouched, and keys are escaped by JCS as in canonical JSON.
    if (const JSONObject* object = value.ifObject(); object && !object->empty()) {
        std::vector<const JSONObject::Member*> members;
        members.reserve(object->size());
        for (const auto& m : object->members()) members.push_back(&m);
        std::sort(members.begin(), members.end(),
                  [](const JSONObject::Member* a, const JSONObject::Member* b) { return JCS::lessUTF16(a->first, b->first); });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(out, level + 1);
            JCS::escape(members[i]->first, out);
            out += ": ";
            // A nested value is written one level deeper; every member but the last is followed by
            // a comma.
            write(members[i]->second, level + 1, out);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += "}";
        return;
    }
    if (const JSONValue::Array* array = value.ifArray(); array && !array->empty()) {
        out += "[\n";
        for (std::size_t i = 0; i < array->size(); ++i) {
            indent(out, level + 1);
            write((*array)[i], level + 1, out);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += "]";
        return;
    }
    // Scalars and empty "{}" or "[]" fall through to here and are written canonically on one line.
    JCS::serialize(value, out);
}

}  // namespace

JSONValue document(const std::vector<ManifestEntry>& entries, const std::string& home) {
    std::vector<const ManifestEntry*> order;
    order.reserve(entries.size());
    for (const ManifestEntry& e : entries) order.push_back(&e);
    // std::string compares as unsigned bytes; a proper prefix sorts first.
    std::stable_sort(order.begin(), order.end(),
                     [](const ManifestEntry* a, const ManifestEntry* b) { return a->locator < b->locator; });
    JSONValue::Array list;
    list.reserve(order.size());
    for (const ManifestEntry* e : order) list.push_back(entryObject(*e, home));
    JSONObject doc;
    doc.set("spec", std::string(spec));
    doc.set("entries", JSONValue(std::move(list)));
    return JSONValue(std::move(doc));
}

std::string render(const JSONValue& document) {
    std::string out;
    write(document, 0, out);
    // The text ends with exactly one line feed.
    out.push_back('\n');
    return out;
}

}  // namespace FixtureGolden
}  // namespace orvo
