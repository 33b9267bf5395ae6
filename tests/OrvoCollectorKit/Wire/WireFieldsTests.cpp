/*
 * Tests WireFields' table-driven JSON mapping on a sample record that holds every member kind the
 * tables know: strings, integers, booleans, enum text, optionals, nested records, lists and maps.
 * A constexpr tuple of required and optional entries drives both directions. write emits members
 * in table order, and read checks them in table order and throws DecodingError for the first bad
 * member. The tests cover round trips, how absent optionals are written and read, and the kind,
 * key and description of each failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {
namespace {

using Kind = DecodingError::Kind;

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// A small record with a member of every kind the tables know.
enum class Colour { red, dark_blue };

// Gives EnumText the text for each direction. unknown becomes the failure description when
// fromText returns nullopt, and those failures carry an empty key.
struct ColourNames {
    static std::string_view text(Colour c) { return c == Colour::red ? "red" : "dark_blue"; }
    static std::optional<Colour> fromText(std::string_view t) {
        if (t == "red") return Colour::red;
        if (t == "dark_blue") return Colour::dark_blue;
        return std::nullopt;
    }
    static constexpr const char* unknown = "not a colour";
};

// A nested record with its own one-entry table. When it fails inside Sample, the error names the
// nested key, not the outer one.
struct Item {
    std::string name;
    JSONValue toJSON() const;
    static Item fromJSON(const JSONValue& value);
    bool operator==(const Item&) const = default;
};

// Item's own table, read and written through the same WireFields calls as Sample's.
constexpr auto itemFields = std::tuple{required("name", &Item::name)};
JSONValue Item::toJSON() const { return WireFields::write(*this, itemFields); }
Item Item::fromJSON(const JSONValue& value) { return WireFields::read<Item>(value, itemFields); }

struct Sample {
    std::string id;
    std::int64_t count = 0;
    bool on = false;
    Colour colour = Colour::red;
    std::optional<std::string> note;
    std::optional<std::int64_t> limit;
    std::optional<JSONValue> extra;
    std::optional<Item> item;
    std::vector<std::string> tags;
    std::optional<std::map<std::string, std::int64_t>> counts;
    std::vector<Item> items;
    std::vector<Colour> colours;
    bool operator==(const Sample&) const = default;
};

// The order of entries here is the order write emits members and the order read checks them.
// Absent::null writes a missing note as null, while Absent::omit leaves the member out.
constexpr auto sampleFields = std::tuple{
    required("id", &Sample::id),
    required("count", &Sample::count),
    required("on", &Sample::on),
    required<WireFields::EnumText<Colour, ColourNames>>("colour", &Sample::colour),
    optional("note", &Sample::note, Absent::null),
    optional("limit", &Sample::limit, Absent::omit),
    optional("extra", &Sample::extra, Absent::omit),
    optional("item", &Sample::item, Absent::omit),
    required("tags", &Sample::tags),
    optional("counts", &Sample::counts, Absent::omit),
    required("items", &Sample::items),
    required<WireFields::ListOf<WireFields::EnumText<Colour, ColourNames>>>("colours", &Sample::colours),
};

JSONValue write(const Sample& s) { return WireFields::write(s, sampleFields); }
// Parses the text with JCS first, so read tests can start from JSON text.
Sample read(std::string_view text) { return WireFields::read<Sample>(JCS::parse(text), sampleFields); }

// Lists member names in stored order, which shows write's table order before canonical output
// sorts the keys.
std::vector<std::string> names(const JSONValue& v) {
    std::vector<std::string> out;
    for (const auto& [name, _] : v.asObject()) out.push_back(name);
    return out;
}

// Fills every member. tags and colours are out of sorted order, to show that arrays keep their
// order while object keys get sorted.
Sample full() {
    return Sample{"s1",
                  3,
                  true,
                  Colour::dark_blue,
                  "n",
                  10,
                  JSONValue(JSONObject{{"z", 1}}),
                  Item{"i"},
                  {"b", "a"},
                  std::map<std::string, std::int64_t>{{"y", 2}, {"x", 1}},
                  {Item{"p"}, Item{"q"}},
                  {Colour::red, Colour::dark_blue}};
}

// Holds only the required members, each at an empty, zero-like or first value. It is the base that
// the failure cases overwrite.
constexpr const char* minimal =
    R"({"id":"s1","count":3,"on":false,"colour":"red","tags":[],"items":[],"colours":[]})";

TEST(WireFields, RoundTripsInTableOrder) {
    const Sample s = full();
    EXPECT_EQ(names(write(s)), (std::vector<std::string>{"id", "count", "on", "colour", "note", "limit", "extra",
                                                         "item", "tags", "counts", "items", "colours"}));
    // Canonical form sorts keys at every depth but keeps array order, so tags stays ["b","a"].
    EXPECT_EQ(JCS::canonicalString(write(s)),
              R"({"colour":"dark_blue","colours":["red","dark_blue"],"count":3,"counts":{"x":1,"y":2},)"
              R"("extra":{"z":1},"id":"s1","item":{"name":"i"},"items":[{"name":"p"},{"name":"q"}],"limit":10,)"
              R"("note":"n","on":true,"tags":["b","a"]})");
    EXPECT_EQ(read(JCS::canonicalString(write(s))), s);

    // A record with every optional absent must also survive a write and a read.
    const Sample bare = read(minimal);
    EXPECT_EQ(read(JCS::canonicalString(write(bare))), bare);
}

TEST(WireFields, AbsentOptionalsAreNullOrLeftOutAsTheTableSays) {
    const Sample bare = read(minimal);
    // Of the absent optionals only note appears, because its entry says Absent::null. The
    // Absent::omit members are left out.
    EXPECT_EQ(names(write(bare)), (std::vector<std::string>{"id", "count", "on", "colour", "note", "tags", "items", "colours"}));
    EXPECT_TRUE(write(bare).member("note")->isNull());
}

TEST(WireFields, OptionalsReadMissingAndNullAsAbsentAndUnknownMembersAreIgnored) {
    // Explicit nulls for every optional read as absent, and the unknown member surplus is skipped.
    const Sample s = read(
        R"({"id":"s1","count":3,"on":false,"colour":"red","tags":[],"items":[],"colours":[],)"
        R"("note":null,"limit":null,"extra":null,"item":null,"counts":null,"surplus":[1]})");
    EXPECT_EQ(s, read(minimal));
    EXPECT_FALSE(s.note);
    EXPECT_FALSE(s.extra);
}

TEST(WireFields, ReadFailuresNameTheFirstBadMember) {
    struct Case {
        std::string replace;  // members set over the minimal record's
        Kind kind;
        std::string key;
        std::string description;
    };
    // Lists of plain values report the list's key, while a nested record or list element reports
    // its own inner key, such as name. Enum failures have an empty key and the enum's unknown
    // text.
    const std::vector<Case> cases{
        {R"("count":"3")", Kind::typeMismatch, "count", R"(expected integer for key "count")"},
        {R"("count":null)", Kind::valueNotFound, "count", R"(null value for key "count")"},
        {R"("on":1)", Kind::typeMismatch, "on", R"(expected boolean for key "on")"},
        {R"("colour":"green")", Kind::dataCorrupted, "", "not a colour"},
        {R"("colour":3)", Kind::typeMismatch, "colour", R"(expected string for key "colour")"},
        {R"("note":5)", Kind::typeMismatch, "note", R"(expected string for key "note")"},
        {R"("limit":"x")", Kind::typeMismatch, "limit", R"(expected integer for key "limit")"},
        {R"("item":"x")", Kind::typeMismatch, "", "expected object"},  // the nested reader's own failure
        {R"("item":{})", Kind::keyNotFound, "name", R"(no value for key "name")"},
        {R"("tags":"a")", Kind::typeMismatch, "tags", R"(expected array for key "tags")"},
        {R"("tags":[1])", Kind::typeMismatch, "tags", R"(expected string for key "tags")"},
        {R"("counts":[])", Kind::typeMismatch, "counts", R"(expected object for key "counts")"},
        {R"("counts":{"a":"x"})", Kind::typeMismatch, "counts", R"(expected integer for key "counts")"},
        {R"("items":[{"name":1}])", Kind::typeMismatch, "name", R"(expected string for key "name")"},
        {R"("colours":["red","green"])", Kind::dataCorrupted, "", "not a colour"},
        // Two bad members: the one listed first in the table is reported.
        {R"("colours":[1],"on":"yes")", Kind::typeMismatch, "on", R"(expected boolean for key "on")"},
    };
    for (const Case& c : cases) {
        JSONValue value = JCS::parse(minimal);
        const JSONValue replacement = JCS::parse("{" + c.replace + "}");
        // set overwrites a member of the same name, so only the members listed in the case change.
        for (const auto& [name, v] : replacement.asObject()) value.asObject().set(name, v);
        try {
            (void)WireFields::read<Sample>(value, sampleFields);
            ADD_FAILURE() << c.replace << " was read";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.replace;
            EXPECT_EQ(e.key(), c.key) << c.replace;
            EXPECT_EQ(e.description(), c.description) << c.replace;
        }
    }
}

TEST(WireFields, MissingRequiredMembersAndNonObjectsFail) {
    // Each required member is removed in turn, and the error must be keyNotFound naming that
    // member.
    for (const char* name : {"id", "count", "on", "colour", "tags", "items", "colours"}) {
        JSONValue value = JCS::parse(minimal);
        value.asObject().erase(name);
        try {
            (void)WireFields::read<Sample>(value, sampleFields);
            ADD_FAILURE() << name << " was not needed";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound) << name;
            EXPECT_EQ(e.key(), name);
        }
    }
    // A bare string fails as a whole with typeMismatch and the same description the nested item
    // case shows.
    try {
        (void)WireFields::read<Sample>(JSONValue("x"), sampleFields);
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(e.description(), "expected object");
    }
}

}  // namespace
}  // namespace orvo
