/*
 * Reads a scope document's JSON leniently: every accessor walks the stored value, and a missing
 * member or one of the wrong type reads as absent, empty or false instead of failing. Sources and
 * exclusions share one path. entriesOf picks the non-empty objects of a named array, and fileRoots
 * keeps the text roots of the entries whose provider is exactly "fs".
 */
#include "OrvoCollectorKit/Wire/ScopeDocument.h"

namespace orvo {

namespace {

// The non-empty objects of the array under `name`, in order.
std::vector<const JSONObject*> entriesOf(const JSONValue& document, std::string_view name) {
    std::vector<const JSONObject*> out;
    const JSONValue* member = document.member(name);
    const JSONValue::Array* items = member ? member->ifArray() : nullptr;
    if (!items) return out;
    for (const JSONValue& item : *items) {
        const JSONObject* o = item.ifObject();
        // Empty objects and non-objects are skipped, so {} in the array counts as no entry.
        if (o && !o->empty()) out.push_back(o);
    }
    return out;
}

bool providerIs(const JSONObject& o, std::string_view provider) {
    const JSONValue* p = o.find("provider");
    const std::string* text = p ? p->ifString() : nullptr;
    // Exact bytes: provider names are identifiers, not prose.
    return text && *text == provider;
}

// For sources [{"provider":"fs","roots":["/a",3,"/b"]},{"provider":"mail"}] this yields
// ["/a","/b"]: the number is dropped, and the second entry has another provider.
std::vector<std::string> fileRoots(const JSONValue& document, std::string_view name) {
    std::vector<std::string> roots;
    for (const JSONObject* o : entriesOf(document, name)) {
        if (!providerIs(*o, "fs")) continue;
        const JSONValue* r = o->find("roots");
        const JSONValue::Array* list = r ? r->ifArray() : nullptr;
        if (!list) continue;
        for (const JSONValue& root : *list)
            if (const std::string* text = root.ifString()) roots.push_back(*text);
    }
    return roots;
}

std::optional<std::string> textMember(const JSONObject& o, std::string_view name) {
    const JSONValue* v = o.find(name);
    if (const std::string* text = v ? v->ifString() : nullptr) return *text;
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ScopeDocument::version() const {
    const JSONValue* v = value.member("version");
    // Only an integer counts; a version written as text reads as absent.
    if (const std::int64_t* i = v ? v->ifInt() : nullptr) return *i;
    return std::nullopt;
}

std::vector<std::string> ScopeDocument::sources() const { return fileRoots(value, "sources"); }

std::vector<std::string> ScopeDocument::excludes() const { return fileRoots(value, "excludes"); }

bool ScopeDocument::includesProvider(std::string_view provider) const {
    for (const JSONObject* o : entriesOf(value, "sources"))
        if (providerIs(*o, provider)) return true;
    return false;
}

ScopeDocument::DateRange ScopeDocument::dateRange() const {
    const JSONValue* v = value.member("date_range");
    const JSONObject* o = v ? v->ifObject() : nullptr;
    // A missing, non-object or empty date_range gives both ends absent; a non-text start or end is
    // absent on its own.
    if (!o || o->empty()) return {};
    return DateRange{textMember(*o, "start"), textMember(*o, "end")};
}

}  // namespace orvo
