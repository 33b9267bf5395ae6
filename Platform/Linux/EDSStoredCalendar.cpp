#include "Platform/Linux/EDSStoredCalendar.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <cwctype>
#include <unordered_map>

#include <libecal/libecal.h>
#include <libical/ical.h>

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

std::string digestOf(ICalComponent* part) { return StreamingHasher::oneShot(std::string_view(componentTextOf(part))); }

// The objects of one kind as the file's parts come, each part handed with
// what stands for it (`Handle`): per UID its first object, which the edited
// occurrences join; another series under the UID an object of its own, told
// apart by its place; an object without a UID told from a copy of its text
// by its place.
template <typename Handle>
class Grouping {
public:
    void add(ICalComponent* part, Handle handle) {
        const gchar* uid = i_cal_component_get_uid(part);
        if (uid && *uid) {
            const auto [at, added] = byUID_.try_emplace(uidDigest(uid), static_cast<std::uint32_t>(groups_.size()), 0);
            if (added) groups_.push_back({});
            auto& [first, series] = at->second;
            // The series first, wherever the file keeps it; another series
            // under the same UID (an exporter's twin, an older SEQUENCE)
            // is an object of its own, told apart by its place.
            const bool edited = isEditedOccurrence(part);
            if (edited || ++series == 1) {
                place(first, std::move(handle), !edited);
                return;
            }
            groups_.push_back({series, none});
        } else {
            groups_.push_back({++twins_[digestOf(part)], none});
        }
        place(static_cast<std::uint32_t>(groups_.size() - 1), std::move(handle), true);
    }

    // Every object's parts one after another (the series first, then its
    // edited occurrences in the file's order), and per object where its
    // parts end and its place among its twins; nothing is kept.
    struct Objects {
        std::vector<Handle> parts;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;  // (end, place)
    };
    Objects take() {
        byUID_ = {};
        twins_ = {};
        Objects out;
        std::vector<std::uint32_t> next(groups_.size(), 0);
        for (const auto& [handle, group] : parts_) ++next[group];
        out.ends.reserve(groups_.size());
        std::uint32_t end = 0;
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const std::uint32_t count = next[g];
            next[g] = end + (groups_[g].series != none ? 1 : 0);
            end += count;
            out.ends.emplace_back(end, groups_[g].place);
        }
        out.parts.resize(parts_.size());
        for (std::size_t p = 0; p < parts_.size(); ++p) {
            const std::uint32_t g = parts_[p].second;
            const std::uint32_t at =
                groups_[g].series == p ? (g == 0 ? 0 : out.ends[g - 1].first) : next[g]++;
            out.parts[at] = std::move(parts_[p].first);
        }
        decltype(parts_)().swap(parts_);
        groups_ = {};
        return out;
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Group {
        std::uint32_t place = 1;
        std::uint32_t series = none;  // where its series is among parts_
    };
    // The first 16 bytes of a UID's SHA-256: a UID of any length costs the
    // same few bytes while the file is placed.
    using UIDDigest = std::array<unsigned char, 16>;
    struct UIDDigestHash {
        std::size_t operator()(const UIDDigest& digest) const noexcept {
            std::size_t out = 0;
            std::memcpy(&out, digest.data(), sizeof out);
            return out;
        }
    };
    static UIDDigest uidDigest(const char* uid) {
        const std::string hex = StreamingHasher::oneShot(std::string_view(uid));
        const auto nibble = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); };
        UIDDigest out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
        return out;
    }
    void place(std::uint32_t group, Handle handle, bool series) {
        if (series) groups_[group].series = static_cast<std::uint32_t>(parts_.size());
        parts_.emplace_back(std::move(handle), group);
    }

    // Each part with its object, in the file's order.
    std::vector<std::pair<Handle, std::uint32_t>> parts_;
    std::vector<Group> groups_;
    // Per UID: its first object and how many series the file holds under it.
    std::unordered_map<UIDDigest, std::pair<std::uint32_t, std::uint32_t>, UIDDigestHash> byUID_;
    std::unordered_map<std::string, std::uint32_t> twins_;
};

// An object of its parts (the series first) and its place among its twins:
// its UID and key as the class says.
EDSStoredCalendar::Object objectOf(std::uint32_t place, std::vector<EDSStoredCalendar::Part> parts) {
    EDSStoredCalendar::Object object{{}, {}, std::move(parts)};
    ICalComponent* first = object.parts.front().get();
    if (const gchar* uid = i_cal_component_get_uid(first); uid && *uid) {
        object.uid = uid;
        object.key = CalendarSource::locatorPart(object.uid);
    } else {
        object.key = "no-uid/" + digestOf(first);
    }
    if (place > 1) object.key += "/" + std::to_string(place);
    return object;
}

// The index of a kind among the three kinds of objects, or -1.
int kindIndex(ICalComponentKind kind) {
    switch (kind) {
        case I_CAL_VEVENT_COMPONENT: return 0;
        case I_CAL_VTODO_COMPONENT: return 1;
        case I_CAL_VJOURNAL_COMPONENT: return 2;
        default: return -1;
    }
}

// libical's reading of a string into content lines, with where each line's
// bytes lie: its own string reader (which splits at "\n", or at "\r" where
// no "\n" follows, in pieces of at most 79 bytes) and its own joining of
// the pieces and folds, so that a line here is exactly a line its parser
// reads, however it is folded. The reader's state is libical's `slg_data`.
class ContentLines {
public:
    explicit ContentLines(const std::string& text) : size_(text.size()), parser_(icalparser_new()) {
        source_.str = text.c_str();
        icalparser_set_gen_data(parser_, this);
    }
    ~ContentLines() {
        release();
        icalparser_free(parser_);
    }
    ContentLines(const ContentLines&) = delete;
    ContentLines& operator=(const ContentLines&) = delete;

    // Whether libical's string reader keeps its state as this class does.
    static bool readerKnown() {
        static const bool known = [] {
            Source source{nullptr, "A\r\nB"};
            char out[8] = {};
            return icalparser_string_line_generator(out, sizeof out, &source) == out &&
                   std::string_view(out) == "A\r\n" && source.pos == source.str + 3;
        }();
        return known;
    }

    // Reads the next line; false at the end.
    bool next() {
        release();
        begin_ = end_;
        line_ = icalparser_get_line(parser_, &ContentLines::generate);
        if (!line_) return false;
        // The parser holds the piece it read last unless the text ended:
        // that piece begins the next line.
        end_ = readAhead_ ? lastPiece_ : size_;
        return true;
    }
    // The line as the parser reads it: unfolded, its line end and trailing
    // white space taken off.
    std::string_view content() const { return line_; }
    // Where its bytes lie in the text (its folds and line end included).
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }

private:
    struct Source {
        const char* pos;
        const char* str;
    };

    static char* generate(char* out, std::size_t size, void* data) {
        auto* self = static_cast<ContentLines*>(data);
        char* piece = icalparser_string_line_generator(out, size, &self->source_);
        self->readAhead_ = piece != nullptr;
        if (piece) self->lastPiece_ = static_cast<std::size_t>(self->source_.pos - self->source_.str) - std::strlen(piece);
        return piece;
    }
    void release() {
        if (line_) icalmemory_free_buffer(line_);
        line_ = nullptr;
    }

    std::size_t size_;
    icalparser* parser_;
    Source source_{nullptr, nullptr};
    char* line_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool readAhead_ = false;
    std::size_t lastPiece_ = 0;
};

enum class Structure { none, begins, ends };

// Whether libical's parser takes a content line as a component's BEGIN or
// END: its name (up to the first ":" or ";") with trailing white space taken
// off, as libical takes it, is "BEGIN" or "END" in any case. (A quote or a
// backslash can move libical's end of a name only past characters that no
// such name holds.)
Structure structureOf(std::string_view line) {
    const std::size_t separator = line.find_first_of(":;");
    if (separator == std::string_view::npos) return Structure::none;
    std::size_t length = separator;
    while (length > 0 && std::iswspace(static_cast<wint_t>(line[length - 1]))) --length;
    if (length == 5 && strncasecmp(line.data(), "BEGIN", 5) == 0) return Structure::begins;
    if (length == 3 && strncasecmp(line.data(), "END", 3) == 0) return Structure::ends;
    return Structure::none;
}

// libical's reading of one part's text on its own.
EDSStoredCalendar::Part parsePart(std::string_view text) {
    const std::string owned(text);
    return EDSStoredCalendar::Part(i_cal_parser_parse_string(owned.c_str()));
}

// Whether a BEGIN line begins a calendar, as libical reads that line.
bool beginsCalendar(std::string_view line) {
    if (line == "BEGIN:VCALENDAR") return true;
    if (line == "BEGIN:VEVENT" || line == "BEGIN:VTODO" || line == "BEGIN:VJOURNAL" || line == "BEGIN:VTIMEZONE")
        return false;
    const EDSStoredCalendar::Part alone = parsePart(std::string(line) + "\nEND:VCALENDAR\n");
    return alone && i_cal_component_isa(alone.get()) == I_CAL_VCALENDAR_COMPONENT;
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
    if (!ContentLines::readerKnown()) return false;
    // libical's parser nests components by counting BEGIN and END lines
    // whatever they name; it passes over an END with nothing open and drops
    // a component still open at the end with all it holds. Its whole reading
    // takes as calendars the one outermost component where that is a
    // calendar; where there are several, those of them that are calendars;
    // where the one is something else, the calendars directly inside it (a
    // file's BEGIN line never makes the XROOT that holds several: libical
    // takes that name for an X- name). Each part (a component directly
    // inside such a calendar) is then the lines from its BEGIN to its END,
    // which libical reads alone as it reads them in place: every layout is
    // placed, so that only the text is held, never its parsed tree.
    std::vector<Span> parts;
    std::size_t kept = 0;  // the parts of the calendars that count so far
    std::size_t calendars = 0;
    std::size_t depth = 0;
    std::size_t outermost = 0;  // outermost components closed so far
    bool calendarOutermost = false;  // the outermost component open now
    // The depth of the open calendar whose parts count (1 outermost, 2
    // directly inside the first outermost component), or 0.
    std::size_t holder = 0;
    // Calendars closed directly inside the first outermost component, and
    // where their parts end: they count while it stays the only one.
    std::size_t inside = 0;
    std::size_t insideEnd = 0;
    std::size_t partStart = 0;
    {
        ContentLines lines(text_);
        while (lines.next()) {
            const Structure structure = structureOf(lines.content());
            if (structure == Structure::begins) {
                if (depth == 0) {
                    calendarOutermost = beginsCalendar(lines.content());
                    holder = calendarOutermost ? 1 : 0;
                } else if (depth == 1 && outermost == 0 && !calendarOutermost && beginsCalendar(lines.content())) {
                    holder = 2;
                }
                if (holder != 0 && depth == holder) partStart = lines.begin();
                ++depth;
            } else if (structure == Structure::ends && depth > 0) {
                --depth;
                if (holder != 0 && depth == holder) parts.push_back({partStart, lines.end() - partStart});
                if (holder == 2 && depth == 1) {
                    ++inside;
                    insideEnd = parts.size();
                    holder = 0;
                }
                if (depth == 0) {
                    if (calendarOutermost) {
                        ++calendars;
                    } else if (outermost == 0) {
                        calendars = inside;
                    }
                    kept = parts.size();
                    holder = 0;
                    // A second outermost component: what lies inside a first
                    // that is no calendar no longer counts.
                    if (++outermost == 2 && inside > 0) {
                        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(insideEnd));
                        kept -= insideEnd;
                        calendars -= inside;
                    }
                }
            }
        }
    }
    parts.resize(kept);
    parts.shrink_to_fit();
    if (parts.size() > UINT32_MAX) return false;

    Grouping<Span> groups[3];
    std::vector<Part> zones;
    for (const Span& where : parts) {
        Part part = parsePart(std::string_view(text_).substr(where.offset, where.length));
        if (!part) return false;
        const ICalComponentKind kind = i_cal_component_isa(part.get());
        if (kind == I_CAL_VTIMEZONE_COMPONENT) {
            zones.push_back(std::move(part));
        } else if (const int index = kindIndex(kind); index >= 0) {
            groups[index].add(part.get(), where);
        }
    }
    parts = {};
    for (int i = 0; i < 3; ++i) {
        auto taken = groups[i].take();
        Placed& placed = placed_[i];
        placed.parts = std::move(taken.parts);
        placed.objects.reserve(taken.ends.size());
        for (const auto& [end, place] : taken.ends) placed.objects.push_back({end, place});
    }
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
        const Placed& placed = placed_[index];
        std::size_t first = 0;
        for (const Placed::Object& object : placed.objects) {
            std::vector<Part> parts;
            for (std::size_t p = first; p < object.end; ++p)
                parts.push_back(parsePart(std::string_view(text_).substr(placed.parts[p].offset, placed.parts[p].length)));
            first = object.end;
            each(objectOf(object.place, std::move(parts)));
        }
        return;
    }
    Grouping<Part> groups;
    for (ICalComponent* calendar : wholeCalendars_) {
        eachChild(calendar, componentKindOf(component), [&](ICalComponent* part) {
            groups.add(part, Part(static_cast<ICalComponent*>(g_object_ref(part))));
        });
    }
    auto taken = groups.take();
    std::size_t first = 0;
    for (const auto& [end, place] : taken.ends) {
        std::vector<Part> parts;
        for (std::size_t p = first; p < end; ++p) parts.push_back(std::move(taken.parts[p]));
        first = end;
        each(objectOf(place, std::move(parts)));
    }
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
