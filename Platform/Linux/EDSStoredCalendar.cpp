#include "Platform/Linux/EDSStoredCalendar.h"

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

EDSStoredCalendar::EDSStoredCalendar(std::string_view text) {
    const std::string owned(text.substr(0, text.find('\0')));
    root_ = i_cal_parser_parse_string(owned.c_str());
    if (!root_) return;
    if (i_cal_component_isa(root_) == I_CAL_VCALENDAR_COMPONENT) {
        calendars_.push_back(static_cast<ICalComponent*>(g_object_ref(root_)));
    } else {
        eachChild(root_, I_CAL_VCALENDAR_COMPONENT,
                 [&](ICalComponent* c) { calendars_.push_back(static_cast<ICalComponent*>(g_object_ref(c))); });
    }
}

EDSStoredCalendar::~EDSStoredCalendar() {
    for (ICalComponent* c : calendars_) g_object_unref(c);
    if (root_) g_object_unref(root_);
}

void EDSStoredCalendar::Release::operator()(ICalComponent* component) const {
    if (component) g_object_unref(component);
}

std::vector<EDSStoredCalendar::Object> EDSStoredCalendar::objects(std::string_view component) const {
    const ICalComponentKind kind = componentKindOf(component);
    std::vector<Object> out;
    if (kind == I_CAL_NO_COMPONENT) return out;
    // Per UID: its first object (which its edited occurrences join) and how
    // many series the file holds under it.
    std::map<std::string, std::pair<std::size_t, int>> byUID;
    std::map<std::string, int> twins;
    for (ICalComponent* calendar : calendars_) {
        eachChild(calendar, kind, [&](ICalComponent* part) {
            Part held(static_cast<ICalComponent*>(g_object_ref(part)));
            const gchar* uid = i_cal_component_get_uid(part);
            if (uid && *uid) {
                const auto [at, added] = byUID.emplace(uid, std::make_pair(out.size(), 0));
                if (added) out.push_back({uid, CalendarSource::locatorPart(uid), {}});
                auto& [first, series] = at->second;
                std::vector<Part>& parts = out[first].parts;
                if (isEditedOccurrence(part)) {
                    parts.push_back(std::move(held));
                    return;
                }
                // The series first, wherever the file keeps it; another series
                // under the same UID (an exporter's twin, an older SEQUENCE)
                // is an object of its own, told apart by its place.
                if (++series == 1) {
                    parts.insert(parts.begin(), std::move(held));
                    return;
                }
                Object twin{uid, CalendarSource::locatorPart(uid) + "/" + std::to_string(series), {}};
                twin.parts.push_back(std::move(held));
                out.push_back(std::move(twin));
                return;
            }
            const std::string digest = StreamingHasher::oneShot(std::string_view(componentTextOf(part)));
            const int place = ++twins[digest];
            std::string key = "no-uid/" + digest;
            if (place > 1) key += "/" + std::to_string(place);
            Object object{std::string(), std::move(key), {}};
            object.parts.push_back(std::move(held));
            out.push_back(std::move(object));
        });
    }
    return out;
}

EDSStoredCalendar::Part EDSStoredCalendar::zone(const std::string& tzid) const {
    for (ICalComponent* calendar : calendars_) {
        for (Part c{i_cal_component_get_first_component(calendar, I_CAL_VTIMEZONE_COMPONENT)}; c;
             c.reset(i_cal_component_get_next_component(calendar, I_CAL_VTIMEZONE_COMPONENT))) {
            ICalProperty* id = i_cal_component_get_first_property(c.get(), I_CAL_TZID_PROPERTY);
            const gchar* named = id ? i_cal_property_get_tzid(id) : nullptr;
            const bool match = named && tzid == named;
            if (id) g_object_unref(id);
            if (match) return c;
        }
    }
    return nullptr;
}

}  // namespace orvo
