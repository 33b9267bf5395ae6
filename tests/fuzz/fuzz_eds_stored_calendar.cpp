// The file of a local Evolution calendar, task or memo list, of hostile
// bytes: reading it ends on every input, every object it gives has parts,
// the series first, and no two objects of a kind share a locator key (a
// UID's key is the UID written one to one; an object without a UID has a
// key of its own). Then a POSIX TZ rule of the same bytes: every definition
// made of one is a zone the system's reader takes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <libecal/libecal.h>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "Platform/Linux/EDSStoredCalendar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvo::EDSStoredCalendar calendar(text);
    for (const char* kind : {"VEVENT", "VTODO", "VJOURNAL"}) {
        std::set<std::string> keys;
        for (const orvo::EDSStoredCalendar::Object& object : calendar.objects(kind)) {
            if (object.parts.empty()) __builtin_trap();
            if (!keys.insert(object.key).second) __builtin_trap();
            if (object.uid.empty() ? object.key.rfind("no-uid/", 0) != 0
                                   : object.key != orvo::CalendarSource::locatorPart(object.uid))
                __builtin_trap();
            // The series first, where there is one.
            bool series = false;
            const auto edited = [](ICalComponent* part) {
                ICalProperty* rid = i_cal_component_get_first_property(part, I_CAL_RECURRENCEID_PROPERTY);
                const bool found = rid != nullptr;
                if (rid) g_object_unref(rid);
                return found;
            };
            for (const auto& part : object.parts) series = series || !edited(part.get());
            if (series && edited(object.parts.front().get())) __builtin_trap();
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
    }
    if (size <= 128) {
        if (const auto definition = orvo::SystemTimeZone::posixDefinition(text))
            if (!orvo::CalendarZone::stored(*definition)) __builtin_trap();
    }
    return 0;
}
