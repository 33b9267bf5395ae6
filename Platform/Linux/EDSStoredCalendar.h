#pragma once
// A local calendar, task list or memo list of the Evolution Data Server as
// its own file keeps it (calendar.ics, tasks.ics, journal.ics): the objects
// with exactly the values stored, none of those the service fills in when it
// loads them (a DTSTAMP of now, an X-EVOLUTION-ALARM-UID on an alarm, a UID
// for an object without one), and the VTIMEZONEs as stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _ICalComponent ICalComponent;
typedef struct _ESource ESource;

namespace orvo {

class EDSStoredCalendar {
public:
    struct Release {
        void operator()(ICalComponent* component) const;
    };
    // A reference of its own to a component of the calendar.
    using Part = std::unique_ptr<ICalComponent, Release>;

    // One stored object: a series with its edited occurrences, another
    // series under a UID an earlier one has, or one object without a UID.
    struct Object {
        std::string uid;  // empty: it has none
        // Its locator part, one to one: the UID (CalendarSource::locatorPart),
        // or for an object without one "no-uid/" and the SHA-256 of its text;
        // then, for the second and later of twins (series under one UID, or
        // objects of one text without a UID), "/" and its place among them in
        // the file's order (a raw "/", which no written UID holds). The
        // edited occurrences of a UID belong to its first series.
        std::string key;
        // The series first, its edited occurrences after.
        std::vector<Part> parts;
    };

    // The file of a local source ("calendar", "tasks" or "memos"): a custom
    // file the source names, else the service's own in its data folder. None
    // for a source of another backend.
    static std::optional<std::string> path(ESource* source, const char* extension, std::string_view component);

    // How the text is held: `byObject` keeps the text and where each
    // object's parts lie in it, and reads an object's parts only when it is
    // asked for, so that a calendar of many thousand events is never held
    // parsed whole, whatever lies outermost in the file (bare components,
    // several calendars, other content); `whole` parses the text at once
    // (libical's own whole reading). Both give the same objects for every
    // text: `byObject` finds the parts by libical's own reading of the lines
    // (however they are folded), its own rule for which lines begin and end
    // a component and its whole reading's rule for which components are the
    // calendars.
    enum class Reading { byObject, whole };

    // Reads a file's text (up to its first NUL).
    explicit EDSStoredCalendar(std::string text, Reading reading = Reading::byObject);
    // Whether the text holds a calendar (VCALENDAR); one that does not is
    // no file of the service's, which then speaks for it.
    bool holdsCalendar() const noexcept { return calendars_ > 0; }
    // Whether the text is held parsed whole (Reading::whole, or a text the
    // lines' reader cannot follow).
    bool readWhole() const noexcept { return whole_; }
    ~EDSStoredCalendar();
    EDSStoredCalendar(const EDSStoredCalendar&) = delete;
    EDSStoredCalendar& operator=(const EDSStoredCalendar&) = delete;

    // The objects of one component kind ("VEVENT", "VTODO", "VJOURNAL") in
    // the file's order.
    std::vector<Object> objects(std::string_view component) const;
    // The same objects, each handed to `each` as it is read and let go
    // after: only one object's parts are held at a time.
    void forEachObject(std::string_view component, const std::function<void(Object&&)>& each) const;
    // The VTIMEZONE stored under that TZID (the first), or none.
    Part zone(const std::string& tzid) const;

private:
    // Where one part lies in text_.
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    // The objects of one kind when held by object, a few bytes each: the
    // parts of every object together (the series first), and per object
    // where its parts end and its place among its twins (1 for the first);
    // its UID and key are taken from its parts as it is read.
    struct Placed {
        struct Object {
            std::uint32_t end = 0;
            std::uint32_t place = 1;
        };
        std::vector<Span> parts;
        std::vector<Object> objects;
    };

    // Places every object of text_ by its lines; false (and nothing kept)
    // where the text must be parsed whole.
    bool place();
    void readWholeText(const std::string& text);

    std::size_t calendars_ = 0;
    bool whole_ = false;
    // Read whole: the parsed text (owned) and its calendars (owned).
    ICalComponent* root_ = nullptr;
    std::vector<ICalComponent*> wholeCalendars_;
    // Held by object: the text, the objects of each kind (VEVENT, VTODO,
    // VJOURNAL) and the zones, parsed (few and small).
    std::string text_;
    Placed placed_[3];
    std::vector<Part> zones_;
};

}  // namespace orvo
