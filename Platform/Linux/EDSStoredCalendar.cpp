#include "Platform/Linux/EDSStoredCalendar.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <libecal/libecal.h>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"

namespace orvo {

namespace {

std::string componentTextOf(ICalComponent* component) {
    gchar* text = i_cal_component_as_ical_string(component);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The components of a kind directly inside `parent`, each a new reference.
template <typename Each>
void eachChild(ICalComponent* parent, ICalComponentKind kind, Each each) {
    for (ICalComponent* c = i_cal_component_get_first_component(parent, kind); c;
         c = i_cal_component_get_next_component(parent, kind)) {
        each(c);
        g_object_unref(c);
    }
}

ICalComponentKind componentKindOf(std::string_view component) {
    if (component == "VEVENT") return I_CAL_VEVENT_COMPONENT;
    if (component == "VTODO") return I_CAL_VTODO_COMPONENT;
    if (component == "VJOURNAL") return I_CAL_VJOURNAL_COMPONENT;
    return I_CAL_NO_COMPONENT;
}

bool isEditedOccurrence(ICalComponent* component) {
    ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY);
    if (!property) return false;
    g_object_unref(property);
    return true;
}

}  // namespace

std::optional<std::string> EDSStoredCalendar::path(ESource* source, const char* extension,
                                                   std::string_view component) {
    if (!e_source_has_extension(source, extension)) return std::nullopt;
    const gchar* backend = e_source_backend_get_backend_name(E_SOURCE_BACKEND(e_source_get_extension(source, extension)));
    if (!backend || std::string_view(backend) != "local") return std::nullopt;
    if (e_source_has_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND)) {
        auto* local = E_SOURCE_LOCAL(e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
        if (GFile* custom = e_source_local_dup_custom_file(local)) {
            gchar* where = g_file_get_path(custom);
            g_object_unref(custom);
            std::optional<std::string> out;
            if (where) out = std::string(where);
            g_free(where);
            return out;
        }
    }
    const gchar* uid = e_source_get_uid(source);
    if (!uid || !*uid) return std::nullopt;
    std::string folder = uid;
    // The built-in lists keep the folder they had before their uids were renamed.
    if (folder == "system-calendar" || folder == "system-task-list" || folder == "system-memo-list") folder = "system";
    // A uid that would leave the data folder names no file of it.
    if (folder == "." || folder == ".." || folder.find('/') != std::string::npos) return std::nullopt;
    const std::string file = component == "tasks" ? "tasks.ics" : component == "memos" ? "journal.ics" : "calendar.ics";
    return std::string(e_get_user_data_dir()) + "/" + std::string(component) + "/" + folder + "/" + file;
}

namespace {

// The objects of one kind as the file's parts come, each part handed with
// what stands for it (`Handle`): per UID its first object, which the edited
// occurrences join; another series under the UID an object of its own, told
// apart by its place; an object without a UID keyed by its text's digest.
template <typename Handle>
struct Grouping {
    struct Group {
        std::string uid;
        std::string key;
        std::vector<Handle> parts;
    };
    std::vector<Group> out;
    // Per UID: its first object and how many series the file holds under it.
    std::map<std::string, std::pair<std::size_t, int>> byUID;
    std::map<std::string, int> twins;

    void add(ICalComponent* part, Handle handle) {
        const gchar* uid = i_cal_component_get_uid(part);
        if (uid && *uid) {
            const auto [at, added] = byUID.emplace(uid, std::make_pair(out.size(), 0));
            if (added) out.push_back({uid, CalendarSource::locatorPart(uid), {}});
            auto& [first, series] = at->second;
            std::vector<Handle>& parts = out[first].parts;
            if (isEditedOccurrence(part)) {
                parts.push_back(std::move(handle));
                return;
            }
            // The series first, wherever the file keeps it; another series
            // under the same UID (an exporter's twin, an older SEQUENCE)
            // is an object of its own, told apart by its place.
            if (++series == 1) {
                parts.insert(parts.begin(), std::move(handle));
                return;
            }
            Group twin{uid, CalendarSource::locatorPart(uid) + "/" + std::to_string(series), {}};
            twin.parts.push_back(std::move(handle));
            out.push_back(std::move(twin));
            return;
        }
        const std::string digest = StreamingHasher::oneShot(std::string_view(componentTextOf(part)));
        const int place = ++twins[digest];
        std::string key = "no-uid/" + digest;
        if (place > 1) key += "/" + std::to_string(place);
        Group object{std::string(), std::move(key), {}};
        object.parts.push_back(std::move(handle));
        out.push_back(std::move(object));
    }
};

// The index of a kind among the three kinds of objects, or -1.
int kindIndex(ICalComponentKind kind) {
    switch (kind) {
        case I_CAL_VEVENT_COMPONENT: return 0;
        case I_CAL_VTODO_COMPONENT: return 1;
        case I_CAL_VJOURNAL_COMPONENT: return 2;
        default: return -1;
    }
}

bool sameWordIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A component name as this reader places it: capitals, digits and "-",
// beginning with a capital.
bool plainName(std::string_view name) {
    if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

// libical's reading of one part's text on its own.
EDSStoredCalendar::Part parsePart(std::string_view text) {
    const std::string owned(text);
    return EDSStoredCalendar::Part(i_cal_parser_parse_string(owned.c_str()));
}

}  // namespace

EDSStoredCalendar::EDSStoredCalendar(std::string text, Reading reading) {
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (reading == Reading::byObject) {
        text_ = std::move(text);
        if (place()) return;
        text = std::move(text_);
        text_.clear();
        text_.shrink_to_fit();
    }
    readWholeText(text);
}

void EDSStoredCalendar::readWholeText(const std::string& text) {
    whole_ = true;
    root_ = i_cal_parser_parse_string(text.c_str());
    if (!root_) return;
    if (i_cal_component_isa(root_) == I_CAL_VCALENDAR_COMPONENT) {
        wholeCalendars_.push_back(static_cast<ICalComponent*>(g_object_ref(root_)));
    } else {
        eachChild(root_, I_CAL_VCALENDAR_COMPONENT,
                 [&](ICalComponent* c) { wholeCalendars_.push_back(static_cast<ICalComponent*>(g_object_ref(c))); });
    }
    calendars_ = wholeCalendars_.size();
}

bool EDSStoredCalendar::place() {
    // Only well nested VCALENDARs, every structural line in its one plain
    // form and unfolded, lines ending in "\n" or "\r\n": there each part's
    // lines are what libical reads as that part within its calendar.
    std::vector<std::string_view> open;
    std::size_t partStart = 0;
    std::size_t calendars = 0;
    std::vector<std::pair<std::string_view, std::pair<std::size_t, std::size_t>>> parts;
    const std::string_view text = text_;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t newline = text.find('\n', at);
        const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(at, (newline == std::string_view::npos ? text.size() : newline) - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return false;
        const bool continued = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (continued) {
            if (open.empty()) return false;
            at = next;
            continue;
        }
        const std::string_view name = line.substr(0, std::min(line.find_first_of(":;"), line.size()));
        // libical passes over white space and control bytes around a name:
        // a name holding any may be a BEGIN or END it reads otherwise.
        if (std::any_of(name.begin(), name.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte <= 0x20 || byte == 0x7f;
            }))
            return false;
        const bool begins = sameWordIgnoringCase(name, "BEGIN");
        const bool ends = sameWordIgnoringCase(name, "END");
        if (!begins && !ends) {
            if (open.empty()) return false;
            at = next;
            continue;
        }
        const std::string_view prefix = begins ? "BEGIN:" : "END:";
        if (!line.starts_with(prefix)) return false;
        const std::string_view value = line.substr(prefix.size());
        if (!plainName(value)) return false;
        // A structural line folded onto the next.
        if (next < text.size() && (text[next] == ' ' || text[next] == '\t')) return false;
        if (begins) {
            if (open.empty()) {
                if (value != "VCALENDAR") return false;
                ++calendars;
            } else if (open.size() == 1) {
                if (value == "VCALENDAR") return false;
                partStart = at;
            }
            open.push_back(value);
        } else {
            if (open.empty() || open.back() != value) return false;
            open.pop_back();
            if (open.size() == 1) parts.push_back({value, {partStart, next - partStart}});
        }
        at = next;
    }
    if (!open.empty() || calendars == 0) return false;

    Grouping<std::pair<std::size_t, std::size_t>> groups[3];
    std::vector<Part> zones;
    for (const auto& [name, where] : parts) {
        const std::string kindName(name);
        const ICalComponentKind kind = i_cal_component_kind_from_string(kindName.c_str());
        const int index = kindIndex(kind);
        if (index < 0 && kind != I_CAL_VTIMEZONE_COMPONENT) continue;
        Part part = parsePart(text.substr(where.first, where.second));
        // Read on its own as anything but that one part: read whole instead.
        if (!part || i_cal_component_isa(part.get()) != kind) return false;
        if (index < 0) {
            zones.push_back(std::move(part));
            continue;
        }
        groups[index].add(part.get(), where);
    }
    for (int i = 0; i < 3; ++i)
        for (auto& group : groups[i].out)
            placed_[i].push_back({std::move(group.uid), std::move(group.key), std::move(group.parts)});
    zones_ = std::move(zones);
    calendars_ = calendars;
    return true;
}

EDSStoredCalendar::~EDSStoredCalendar() {
    for (ICalComponent* c : wholeCalendars_) g_object_unref(c);
    if (root_) g_object_unref(root_);
}

void EDSStoredCalendar::Release::operator()(ICalComponent* component) const {
    if (component) g_object_unref(component);
}

std::vector<EDSStoredCalendar::Object> EDSStoredCalendar::objects(std::string_view component) const {
    std::vector<Object> out;
    forEachObject(component, [&](Object&& object) { out.push_back(std::move(object)); });
    return out;
}

void EDSStoredCalendar::forEachObject(std::string_view component, const std::function<void(Object&&)>& each) const {
    const int index = kindIndex(componentKindOf(component));
    if (index < 0) return;
    if (!whole_) {
        for (const Placed& placed : placed_[index]) {
            Object object{placed.uid, placed.key, {}};
            for (const auto& [offset, length] : placed.parts)
                object.parts.push_back(parsePart(std::string_view(text_).substr(offset, length)));
            each(std::move(object));
        }
        return;
    }
    Grouping<Part> groups;
    for (ICalComponent* calendar : wholeCalendars_) {
        eachChild(calendar, componentKindOf(component), [&](ICalComponent* part) {
            groups.add(part, Part(static_cast<ICalComponent*>(g_object_ref(part))));
        });
    }
    for (auto& group : groups.out) each(Object{std::move(group.uid), std::move(group.key), std::move(group.parts)});
}

EDSStoredCalendar::Part EDSStoredCalendar::zone(const std::string& tzid) const {
    const auto named = [&](ICalComponent* c) {
        ICalProperty* id = i_cal_component_get_first_property(c, I_CAL_TZID_PROPERTY);
        const gchar* name = id ? i_cal_property_get_tzid(id) : nullptr;
        const bool match = name && tzid == name;
        if (id) g_object_unref(id);
        return match;
    };
    for (const Part& c : zones_)
        if (named(c.get())) return Part(static_cast<ICalComponent*>(g_object_ref(c.get())));
    for (ICalComponent* calendar : wholeCalendars_) {
        for (Part c{i_cal_component_get_first_component(calendar, I_CAL_VTIMEZONE_COMPONENT)}; c;
             c.reset(i_cal_component_get_next_component(calendar, I_CAL_VTIMEZONE_COMPONENT)))
            if (named(c.get())) return c;
    }
    return nullptr;
}

}  // namespace orvo
