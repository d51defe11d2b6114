#include <gtest/gtest.h>

#include <cmath>

#include "base/jsonc.hpp"

namespace jsonc = vorlo::jsonc;

TEST(Jsonc, WhatReadsAndWhatIsRefused) {
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {"{}", true},
        {"", true},
        {" \r\n\t", true},
        {"// only a comment", true},
        {"/* only */ // comments\n", true},
        {"\xEF\xBB\xBF{}", true},
        {"\xEF\xBB\xBF", true},
        {"{\"a\": 1,}", true},
        {"{\"a\": [1, {\"b\": [],},],}", true},
        {"{\"a\": -0.5e+10, \"b\": 0, \"c\": 12E3, \"d\": true, \"e\": false, \"f\": null}", true},
        {"{\"a\" /* c */ : // c\n 1 /* c */ , /* c */ }", true},
        {"{\"a\": \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9\"}", true},
        {"{\"a\": \"https://x/*y*/\"}", true},  // comment marks inside a string
        {"{} // after", true},
        {"{}/**/", true},
        {"{// a line comment a lone CR ends\r\"a\": 1}", true},
        {"{\"a\": 1e999, \"b\": -1E+400, \"c\": 1e-999}", true},
        {"[]", true},  // any value; a caller that wants an object checks its kind
        {"\"a\"", true},
        {"1", true},
        // refused
        {"{} \xEF\xBB\xBF", false},   // a BOM elsewhere is no white space
        {" \xEF\xBB\xBF{}", false},
        {"\xC2\xA0{}", false},        // nor is a no-break space
        {"\f{}", false},
        {"{// a lone CR ends it\r\"a\": 1", false},
        {"{} {}", false},
        {"{", false},
        {"{\"a\": 1", false},
        {"{,}", false},
        {"{\"a\": 1,,}", false},
        {"{\"a\": 1 \"b\": 2}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":}", false},
        {"{a: 1}", false},
        {"{'a': 1}", false},
        {"{\"a\": [1,,2]}", false},
        {"{\"a\": [,]}", false},
        {"{\"a\": 01}", false},
        {"{\"a\": 1.}", false},
        {"{\"a\": .5}", false},
        {"{\"a\": 1e}", false},
        {"{\"a\": -}", false},
        {"{\"a\": +1}", false},
        {"{\"a\": tru}", false},
        {"{\"a\": truex}", false},
        {"{\"a\": NaN}", false},
        {"{\"a\": \"line\nbreak\"}", false},
        {"{\"a\": \"tab\there\"}", false},
        {"{\"a\": \"\\x41\"}", false},
        {"{\"a\": \"\\u12g4\"}", false},
        {"{\"a\": \"open}", false},
        {"{} /* open", false},
        {"{} / ", false},
        {std::string(300, '[') + std::string(300, ']'), false},
        {"{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", false},
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonc::read(c.text).has_value(), c.reads) << c.text;
}

TEST(Jsonc, MembersAndValuesWithOffsets) {
    const std::string text =
        "\xEF\xBB\xBF// head\r\n{\r\n  \"a\": \"x\\u00e9\\ud83d\\ude00\",\r\n  /* \"b\": 1 */\r\n"
        "  \"n\": {\"a\": [2, true]},\r\n  \"a\":\r\n    null\r\n}\r\n";
    auto o = jsonc::read(text);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->kind, jsonc::Kind::Object);
    EXPECT_EQ(o->begin, text.find('{'));
    EXPECT_EQ(o->end, text.rfind('}') + 1);
    ASSERT_EQ(o->members.size(), 3u);
    auto bytes = [&](const jsonc::Value& v) { return text.substr(v.begin, v.end - v.begin); };

    const auto& a = o->members[0];
    EXPECT_EQ(a.key, "a");
    EXPECT_EQ(a.key_begin, text.find("\"a\""));
    EXPECT_EQ(bytes(a.value), "\"x\\u00e9\\ud83d\\ude00\"");
    EXPECT_EQ(a.value.kind, jsonc::Kind::String);
    EXPECT_EQ(a.value.text, "x\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_TRUE(a.comma);
    EXPECT_EQ(*a.comma, a.value.end);

    const auto& n = o->members[1];
    EXPECT_EQ(n.key, "n");
    EXPECT_EQ(bytes(n.value), "{\"a\": [2, true]}");
    ASSERT_EQ(n.value.kind, jsonc::Kind::Object);
    ASSERT_EQ(n.value.members.size(), 1u);
    const jsonc::Value& list = n.value.members[0].value;
    EXPECT_EQ(bytes(list), "[2, true]");
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[0].number, 2);
    EXPECT_TRUE(list.items[1].boolean);

    // The repeated key: the editor takes the last one.
    const auto& again = o->members[2];
    EXPECT_EQ(bytes(again.value), "null");
    EXPECT_EQ(again.value.kind, jsonc::Kind::Null);
    EXPECT_FALSE(again.comma);
    EXPECT_EQ(o->last("a"), &again);
    EXPECT_EQ(o->last("n"), &n);
    EXPECT_EQ(o->last("b"), nullptr);
}

TEST(Jsonc, NumbersAsTheEditorReadsThem) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double want;
    };
    const Case cases[] = {
        {"0", 0},         {"-0.5e+1", -5},     {"12E3", 12000},  {"1e999", inf},      {"-1e999", -inf},
        {"1e-999", 0},    {"-1e-999", -0.0},   {"0.001e310", 1e307}, {"0.001e400", inf}, {"100e-312", 1e-310},
        {"0e99999", 0},   {"1e99999999999999999999", inf}, {"1e-99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        auto v = jsonc::read(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind, jsonc::Kind::Number) << c.text;
        EXPECT_DOUBLE_EQ(v->number, c.want) << c.text;
        EXPECT_EQ(std::signbit(v->number), std::signbit(c.want)) << c.text;
    }
}

TEST(Jsonc, EscapedKeysAndLoneSurrogates) {
    auto o = jsonc::read("{\"k\\u002ey\": \"\\ud800\\u0041\", \"z\": \"\\udc00\"}");
    ASSERT_TRUE(o);
    ASSERT_EQ(o->members.size(), 2u);
    EXPECT_EQ(o->members[0].key, "k.y");
    EXPECT_EQ(o->members[0].value.text, "\xEF\xBF\xBD" "A");
    EXPECT_EQ(o->members[1].value.text, "\xEF\xBF\xBD");
}

TEST(Jsonc, NoValueAtAll) {
    for (std::string text : {"", "  // c", "\xEF\xBB\xBF/* c */\n"}) {
        auto o = jsonc::read(text);
        ASSERT_TRUE(o) << text;
        EXPECT_EQ(o->kind, jsonc::Kind::None);
        EXPECT_TRUE(o->members.empty());
    }
}

// The editor's settings tree at "a.b": each top-level key once where it
// first appears with its last value, dotted keys split, a key without a dot
// replacing what was built below it.
TEST(JsoncSetting, ResolvedAsTheEditorsTree) {
    struct Case {
        std::string name, text;
        std::string want;  // "<absent>", "<built>", or the value's bytes
    };
    const Case cases[] = {
        {"dotted", R"({"a.b": "d"})", "\"d\""},
        {"nested", R"({"a": {"b": "n"}})", "\"n\""},
        {"neither", R"({"a.c": 1, "b": 2})", "<absent>"},
        {"nested after dotted replaces it", R"({"a.b": "d", "a": {"c": 1}})", "<absent>"},
        {"nested with the value after dotted", R"({"a.b": "d", "a": {"b": "n"}})", "\"n\""},
        {"dotted after nested sets inside it", R"({"a": {"b": "n", "c": 1}, "a.b": "d"})", "\"d\""},
        {"dotted after a nested object without it", R"({"a": {"c": 1}, "a.b": "d"})", "\"d\""},
        {"a key counts where it first appears", R"({"a.b": "first", "a": {}, "a.b": "last"})", "<absent>"},
        {"nested repeated: the last value, the first place", R"({"a": {"b": "x"}, "a.b": "d", "a": {"b": "y"}})",
         "\"d\""},
        {"the nested object's own repeated member", R"({"a": {"b": "x", "b": "y"}})", "\"y\""},
        {"dotted below null is ignored", R"({"a": null, "a.b": "d"})", "<absent>"},
        {"dotted below a string is ignored", R"({"a": "s", "a.b": "d"})", "<absent>"},
        {"dotted below an array is ignored", R"({"a": [], "a.b": "d"})", "<absent>"},
        {"a string where the object would be", R"({"a": "s"})", "<absent>"},
        {"null", R"({"a.b": null})", "null"},
        {"built from deeper dotted keys", R"({"a.b.c": 1})", "<built>"},
        {"a deeper key after the value is ignored", R"({"a.b": "d", "a.b.c": 1})", "\"d\""},
        {"nested keys are not split", R"({"a": {"b.c": 1}, "x": {"a.b": "no"}})", "<absent>"},
        {"a different first part", R"({"ab": "x", "a.bc": "y"})", "<absent>"},
        {"not an object", R"(["a.b"])", "<absent>"},
    };
    for (const auto& c : cases) {
        auto top = jsonc::read(c.text);
        ASSERT_TRUE(top) << c.name;
        const jsonc::Setting s = jsonc::setting(*top, "a.b");
        std::string got = "<absent>";
        if (s.state == jsonc::Setting::State::Built) got = "<built>";
        if (s.state == jsonc::Setting::State::Value) got = c.text.substr(s.value->begin, s.value->end - s.value->begin);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(JsoncSetting, MembersThatNameTheSetting) {
    const std::string text =
        R"({"a.b": 1, "a": {"b": 2, "c": {"b": 3}, "b": 4}, "x": {"a.b": 5}, "a.b.c": 6, "a": 7, "ab": 8, "a.b": 9})";
    auto top = jsonc::read(text);
    ASSERT_TRUE(top);
    std::vector<double> got;
    for (const auto& p : jsonc::members_named(*top, "a.b")) got.push_back(p.member().value.number);
    EXPECT_EQ(got, (std::vector<double>{1, 2, 4, 9}));
    got.clear();
    for (const auto& p : jsonc::members_named(*top, "a.c.b")) got.push_back(p.member().value.number);
    EXPECT_EQ(got, (std::vector<double>{3}));
}
