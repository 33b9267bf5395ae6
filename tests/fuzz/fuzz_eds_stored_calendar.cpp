// The file of a local Evolution calendar, task or memo list, of hostile
// bytes: reading it ends on every input, every component of a kind the file
// holds is a part of exactly one object, every object has parts, one series
// at most and that first, and no two objects of a kind share a locator key
// (a UID's key is the UID written one to one, a later series under it that
// and "/" with its place; an object without a UID has a key of its own),
// and the file read an object at a time gives what it gives read whole.
// Then a POSIX TZ rule of the same bytes: every definition made of one is a
// zone the system's reader takes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <libecal/libecal.h>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "Platform/Linux/EDSStoredCalendar.h"

namespace {

// The components of a kind in the file's calendars (the root, or each
// calendar a root of several holds), counted apart from the reader.
std::size_t componentsIn(std::string_view text, ICalComponentKind kind) {
    const std::string owned(text.substr(0, text.find('\0')));
    ICalComponent* root = i_cal_parser_parse_string(owned.c_str());
    if (!root) return 0;
    const auto count = [kind](ICalComponent* calendar) {
        std::size_t n = 0;
        for (ICalComponent* c = i_cal_component_get_first_component(calendar, kind); c;
             c = i_cal_component_get_next_component(calendar, kind)) {
            ++n;
            g_object_unref(c);
        }
        return n;
    };
    std::size_t out = 0;
    if (i_cal_component_isa(root) == I_CAL_VCALENDAR_COMPONENT) {
        out = count(root);
    } else {
        for (ICalComponent* c = i_cal_component_get_first_component(root, I_CAL_VCALENDAR_COMPONENT); c;
             c = i_cal_component_get_next_component(root, I_CAL_VCALENDAR_COMPONENT)) {
            out += count(c);
            g_object_unref(c);
        }
    }
    g_object_unref(root);
    return out;
}

std::string textOf(ICalComponent* part) {
    gchar* text = i_cal_component_as_ical_string(part);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool sameObjects(const std::vector<orvo::EDSStoredCalendar::Object>& a,
                 const std::vector<orvo::EDSStoredCalendar::Object>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].uid != b[i].uid || a[i].key != b[i].key || a[i].parts.size() != b[i].parts.size()) return false;
        for (std::size_t p = 0; p < a[i].parts.size(); ++p)
            if (textOf(a[i].parts[p].get()) != textOf(b[i].parts[p].get())) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvo::EDSStoredCalendar calendar{std::string(text)};
    // Read by object where its layout allows, it gives what a whole reading gives.
    const orvo::EDSStoredCalendar whole{std::string(text), orvo::EDSStoredCalendar::Reading::whole};
    if (!whole.readWhole()) __builtin_trap();
    if (calendar.holdsCalendar() != whole.holdsCalendar()) __builtin_trap();
    for (const auto& [kind, kindValue] : {std::pair{"VEVENT", I_CAL_VEVENT_COMPONENT},
                                          std::pair{"VTODO", I_CAL_VTODO_COMPONENT},
                                          std::pair{"VJOURNAL", I_CAL_VJOURNAL_COMPONENT}}) {
        std::set<std::string> keys;
        std::set<ICalComponent*> seen;
        if (sameObjects(calendar.objects(kind), whole.objects(kind)) == false) __builtin_trap();
        for (const orvo::EDSStoredCalendar::Object& object : calendar.objects(kind)) {
            if (object.parts.empty()) __builtin_trap();
            if (!keys.insert(object.key).second) __builtin_trap();
            if (object.uid.empty()) {
                if (object.key.rfind("no-uid/", 0) != 0) __builtin_trap();
            } else {
                const std::string own = orvo::CalendarSource::locatorPart(object.uid);
                if (object.key != own) {
                    // A later series under the UID: "/" and its place, from 2.
                    const std::string place = object.key.substr(std::min(object.key.size(), own.size() + 1));
                    if (object.key.rfind(own + "/", 0) != 0 || place.empty() || place[0] == '0' ||
                        place == "1" || place.find_first_not_of("0123456789") != std::string::npos)
                        __builtin_trap();
                }
            }
            // One series at most, and that first.
            std::size_t series = 0;
            const auto edited = [](ICalComponent* part) {
                ICalProperty* rid = i_cal_component_get_first_property(part, I_CAL_RECURRENCEID_PROPERTY);
                const bool found = rid != nullptr;
                if (rid) g_object_unref(rid);
                return found;
            };
            for (const auto& part : object.parts) {
                series += edited(part.get()) ? 0 : 1;
                if (!seen.insert(part.get()).second) __builtin_trap();
            }
            if (series > 1 || (series == 1 && edited(object.parts.front().get()))) __builtin_trap();
            for (const auto& part : object.parts) {
                ICalProperty* zoned = i_cal_component_get_first_property(part.get(), I_CAL_DTSTART_PROPERTY);
                if (zoned) {
                    gchar* tzid = i_cal_property_get_parameter_as_string(zoned, "TZID");
                    if (tzid) (void)calendar.zone(tzid);
                    g_free(tzid);
                    g_object_unref(zoned);
                }
            }
        }
        // Every component of the kind is a part of one object.
        if (seen.size() != componentsIn(text, kindValue)) __builtin_trap();
    }
    if (size <= 128) {
        if (const auto definition = orvo::SystemTimeZone::posixDefinition(text))
            if (!orvo::CalendarZone::stored(*definition)) __builtin_trap();
    }
    return 0;
}
