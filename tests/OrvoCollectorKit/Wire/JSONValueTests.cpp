#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"
#include "OrvoCollectorKit/Wire/JSONSlabs.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

using namespace orvo;

TEST(JSONValue, EqualityIsByCaseAndCanonicalEquivalence) {
    const std::string precomposed = "caf\xC3\xA9";   // U+00E9
    const std::string decomposed = "cafe\xCC\x81";   // e + U+0301
    struct Case {
        JSONValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {JSONValue(precomposed), JSONValue(decomposed), true},
        {JSONValue("K"), JSONValue("\xE2\x84\xAA"), true},  // KELVIN SIGN
        {JSONValue("a"), JSONValue("A"), false},
        {JSONValue(1), JSONValue(true), false},
        {JSONValue(0), JSONValue(nullptr), false},
        {JSONValue(), JSONValue(nullptr), true},
        {JSONValue(JSONValue::Array{1, 2}), JSONValue(JSONValue::Array{2, 1}), false},
        {JSONValue(JSONObject{{"a", 1}, {"b", 2}}), JSONValue(JSONObject{{"b", 2}, {"a", 1}}), true},
        {JSONValue(JSONObject{{precomposed, 1}}), JSONValue(JSONObject{{decomposed, 1}}), true},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 1}, {"b", 2}}), false},
        {JSONValue(JSONObject{{"a", 1}}), JSONValue(JSONObject{{"a", 2}}), false},
        {JSONValue(std::string("a\xFF", 2)), JSONValue(std::string("a\xFF", 2)), true},
        {JSONValue(std::string("a\xFF", 2)), JSONValue(std::string("a\xFE", 2)), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
    }
    // Text is kept as written, not normalised.
    EXPECT_EQ(JSONValue(decomposed).asString(), decomposed);
}

TEST(JSONObject, NamesAreUniqueUnderCanonicalEquivalenceAtAnySize) {
    for (int size : {0, 3, 8, 9, 50}) {
        SCOPED_TRACE(size);
        JSONObject o;
        for (int i = 0; i < size; ++i) ASSERT_TRUE(o.insert("m" + std::to_string(i), i));
        ASSERT_TRUE(o.insert("caf\xC3\xA9", "first"));
        EXPECT_FALSE(o.insert("cafe\xCC\x81", "second"));
        EXPECT_EQ(o.find("cafe\xCC\x81")->asString(), "first");
        o.set("cafe\xCC\x81", "third");
        EXPECT_EQ(o.size(), static_cast<std::size_t>(size + 1));
        EXPECT_EQ(o.members().back().first, "cafe\xCC\x81");  // the new spelling is stored
        EXPECT_EQ(o.find("caf\xC3\xA9")->asString(), "third");
        EXPECT_TRUE(o.insert("K", 1));
        EXPECT_FALSE(o.insert("\xE2\x84\xAA", 2));
        EXPECT_TRUE(o.erase("\xE2\x84\xAA"));
        EXPECT_FALSE(o.contains("K"));
        if (size > 0) {
            EXPECT_TRUE(o.erase("m0"));
            EXPECT_EQ(o.find("m0"), nullptr);
            if (size > 1) {
                EXPECT_EQ(o.find("m1")->asInt(), 1);
            }
        }
        JSONObject copy = o;
        copy.set("m1", 100);
        EXPECT_NE(JSONValue(copy), JSONValue(o));  // copies are independent
        EXPECT_FALSE(copy == o);
    }
}

TEST(JSONValue, MemberAndAccessors) {
    JSONValue v = JCS::parse(R"({"a":{"b":[1,"x",null]},"n":-3})");
    EXPECT_EQ(v.member("n")->asInt(), -3);
    EXPECT_EQ(v.member("a")->member("b")->asArray().size(), 3u);
    EXPECT_EQ(v.member("missing"), nullptr);
    EXPECT_EQ(v.member("n")->member("x"), nullptr);
    EXPECT_EQ(JSONValue(1).member("a"), nullptr);
    EXPECT_THROW(v.asInt(), std::logic_error);
    EXPECT_THROW(JSONValue(1).asString(), std::logic_error);
    EXPECT_EQ(JSONValue(std::size_t(7)).asInt(), 7);
    EXPECT_THROW(JSONValue(std::uint64_t(1) << 63), std::out_of_range);
    JSONValue copy = v;
    copy.asObject().find("a")->asObject().set("b", 0);
    EXPECT_EQ(v.member("a")->member("b")->asArray().size(), 3u);
    // A value may take the place of the container that holds it.
    JSONValue inner = JCS::parse(R"([["x",[1]],2])");
    inner = std::move(inner.asArray()[0]);
    inner = inner.asArray()[1];
    EXPECT_EQ(inner, JCS::parse("[1]"));
}

TEST(JSONRead, RequiredAndOptionalMembers) {
    JSONObject o = JCS::parse(R"({"s":"x","i":5,"b":true,"n":null,"o":{},"a":[],"bad":1})").asObject();
    EXPECT_EQ(JSONRead::string(o, "s"), "x");
    EXPECT_EQ(JSONRead::integer(o, "i"), 5);
    EXPECT_TRUE(JSONRead::boolean(o, "b"));
    EXPECT_TRUE(JSONRead::value(o, "n").isNull());
    EXPECT_FALSE(JSONRead::optionalString(o, "n"));
    EXPECT_FALSE(JSONRead::optionalString(o, "missing"));
    EXPECT_EQ(JSONRead::optionalInteger(o, "i"), 5);
    struct Case {
        std::function<void()> read;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {[&] { JSONRead::string(o, "missing"); }, DecodingError::Kind::keyNotFound},
        {[&] { JSONRead::string(o, "n"); }, DecodingError::Kind::valueNotFound},
        {[&] { JSONRead::string(o, "bad"); }, DecodingError::Kind::typeMismatch},
        {[&] { JSONRead::optionalString(o, "bad"); }, DecodingError::Kind::typeMismatch},
        {[&] { JSONRead::object(o, "a"); }, DecodingError::Kind::typeMismatch},
        {[&] { JSONRead::value(o, "missing"); }, DecodingError::Kind::keyNotFound},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        try {
            cases[i].read();
            ADD_FAILURE();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), cases[i].kind);
        }
    }
}

TEST(JSONObject, AgreesWithASimpleModelThroughInsertsSetsAndErases) {
    // A linear model keyed by NFC form; the object must agree with it at every
    // size (linear search, hash index, the switch between them) while names
    // that are not in NFC come and go.
    std::mt19937 rng(5);
    auto spelling = [&](int i) {
        switch (i % 4) {
            case 0: return "n" + std::to_string(i);
            case 1: return "caf\xC3\xA9" + std::to_string(i);   // NFC
            case 2: return "cafe\xCC\x81" + std::to_string(i);  // decomposed
            default: return "\xE2\x84\xAA" + std::to_string(i);  // KELVIN SIGN, NFC is K
        }
    };
    auto other = [](std::string name) {  // an equivalent spelling of the same member
        if (name.rfind("caf\xC3\xA9", 0) == 0) return "cafe\xCC\x81" + name.substr(5);
        if (name.rfind("cafe\xCC\x81", 0) == 0) return "caf\xC3\xA9" + name.substr(6);
        if (name.rfind("\xE2\x84\xAA", 0) == 0) return "K" + name.substr(3);
        return name;
    };
    for (int size : {5, 32, 33, 40, 300}) {
        SCOPED_TRACE(size);
        JSONObject o;
        std::vector<std::pair<std::string, int>> model;  // NFC name, value
        auto modelFind = [&](const std::string& name) {
            const std::string key = nfc(name);
            for (std::size_t i = 0; i < model.size(); ++i)
                if (model[i].first == key) return static_cast<std::ptrdiff_t>(i);
            return std::ptrdiff_t(-1);
        };
        for (int step = 0; step < size * 3; ++step) {
            const std::string name = spelling(static_cast<int>(rng() % static_cast<unsigned>(size)));
            const int value = step;
            const std::ptrdiff_t at = modelFind(name);
            switch (rng() % 3) {
                case 0:
                    EXPECT_EQ(o.insert(rng() % 2 ? name : other(name), value), at < 0);
                    if (at < 0) model.emplace_back(nfc(name), value);
                    break;
                case 1:
                    o.set(rng() % 2 ? name : other(name), value);
                    if (at < 0)
                        model.emplace_back(nfc(name), value);
                    else
                        model[static_cast<std::size_t>(at)].second = value;
                    break;
                default:
                    EXPECT_EQ(o.erase(rng() % 2 ? name : other(name)), at >= 0);
                    if (at >= 0) model.erase(model.begin() + at);
            }
            ASSERT_EQ(o.size(), model.size());
        }
        for (std::size_t i = 0; i < model.size(); ++i) {
            EXPECT_EQ(nfc(o.members()[i].first), model[i].first);  // insertion order is kept
            for (const std::string& spelled : {o.members()[i].first, other(o.members()[i].first)}) {
                const JSONValue* v = o.find(spelled);
                ASSERT_NE(v, nullptr) << spelled;
                EXPECT_EQ(v->asInt(), model[i].second);
            }
        }
        const JSONObject copy = o;
        EXPECT_TRUE(copy == o);
        // The copy's index leads into the copy's own members.
        for (std::size_t i = 0; i < copy.size(); ++i)
            EXPECT_EQ(copy.find(other(copy.members()[i].first)), &copy.members()[i].second);
    }
}

TEST(JSONValue, ValuesOutliveTheThreadsThatMadeThem) {
    // Values are made on threads that then end, read and dropped on another,
    // and their room made again by later threads: every value keeps its own.
    // Each thread makes enough of them to go on to huge-page slabs.
    auto make = [](int t, int i) {
        return JSONValue(JSONObject{{"t", t},
                                    {"name", "thread " + std::to_string(t) + " value " + std::to_string(i) +
                                                 " long enough to be held apart"},
                                    {"list", JSONValue::Array{i, "x", JSONObject{{"k", i}}, JSONValue::Array{}}}});
    };
    constexpr int kPerThread = 6000;
    std::vector<JSONValue> kept;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<JSONValue>> made(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                std::vector<JSONValue> scratch;
                for (int i = 0; i < kPerThread; ++i) {
                    made[t].push_back(make(t, i));
                    if (i % 2) scratch.push_back(made[t].back());  // copies dropped when the thread ends
                }
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(made[t][i], make(t, i));
        kept = std::move(made[round % 4]);  // dropped on this thread later
    }
    EXPECT_EQ(kept.size(), std::size_t{kPerThread});
}

TEST(JSONValue, ThreadsInTurnCarveOnTheSlabAnEndedThreadLeft) {
    // Worker threads started anew for every batch of work (the uploads of
    // each manifest part) make a few values each, some kept after the thread
    // ends: each next thread carves on what the one before left of its slab,
    // where a new slab per thread made such a process grow without end.
    std::vector<JSONValue> kept;
    const auto made = [](int t) {
        return JSONValue(JSONObject{{"thread", t}, {"text", "kept after its thread ends, " + std::to_string(t)}});
    };
    const auto inItsOwnThread = [&](int t) {
        std::thread([&, t] {
            JSONValue value = made(t);
            const JSONValue dropped = JSONValue::Array{t, "dropped with its thread"};
            EXPECT_TRUE(dropped.isArray());
            kept.push_back(std::move(value));  // joined before the next thread starts
        }).join();
    };
    inItsOwnThread(0);  // the first takes a slab and leaves most of it
    const std::size_t slabs = detail::jsonSlabsMade();
    for (int t = 1; t <= 64; ++t) inItsOwnThread(t);
    EXPECT_EQ(detail::jsonSlabsMade(), slabs);
    ASSERT_EQ(kept.size(), 65u);
    for (int t = 0; t <= 64; ++t) EXPECT_EQ(kept[static_cast<std::size_t>(t)], made(t));
}

// Element buffers come in size classes up to 1 KiB and from operator new
// beyond: arrays and objects grown one element at a time cross every class
// and that boundary, and each buffer must go back where it came from (the
// address sanitizer sees a block handed out twice or freed into the wrong
// class as overlapping or poisoned memory).
TEST(JSONValue, ContainersGrowAcrossEveryBufferSize) {
    for (const bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown");
        JSONValue::Array array;
        JSONObject object;
        std::vector<JSONValue> copies;
        for (int i = 0; i < 90; ++i) {
            if (reserved) {
                array.reserve(static_cast<std::size_t>(i) + 1);
                object.reserve(static_cast<std::size_t>(i) + 1);
            }
            array.push_back(i % 3 ? JSONValue(i) : JSONValue("text " + std::to_string(i) + " long enough for a block"));
            ASSERT_TRUE(object.insert("name " + std::to_string(i), JSONValue(JSONValue::Array(array.begin(), array.end()))));
            copies.push_back(JSONValue(object));
            array.shrink_to_fit();
        }
        for (int i = 0; i < 90; ++i) {
            const JSONObject& o = copies[static_cast<std::size_t>(i)].asObject();
            ASSERT_EQ(o.size(), static_cast<std::size_t>(i) + 1);
            const JSONValue::Array& last = o.members().back().second.asArray();
            ASSERT_EQ(last.size(), static_cast<std::size_t>(i) + 1);
            EXPECT_EQ(last.back(), array[static_cast<std::size_t>(i)]);
        }
        // Through a plain vector and back, as callers that keep one do.
        const std::vector<JSONValue> plain = array;
        EXPECT_EQ(JSONValue(JSONValue::Array(plain)), JSONValue(array));
        EXPECT_EQ(JCS::canonicalString(JCS::parse(JCS::canonicalString(JSONValue(object)))),
                  JCS::canonicalString(JSONValue(object)));
    }
}
