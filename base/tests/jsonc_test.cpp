/*
 * Checks a reader of JSON with comments and trailing commas, and the lookup of dotted setting
 * names in what it reads. Reading gives a tree of values that carry byte offsets into the source
 * text, so the tests compare results by cutting the original bytes out again. The setting tests
 * pass that tree to a one-name lookup, to a tree built once for many lookups, or to a search for
 * the members that write a name. A lookup answers absent, built (no single piece of the file holds
 * the value) or a value with its offsets. The last test bounds the time for very long keys and
 * very large files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "base/jsonc.hpp"

namespace jsonc = vorlo::jsonc;

TEST(Jsonc, WhatReadsAndWhatIsRefused) {
    struct Case {
        std::string text;
        bool reads;
    };
    // Only acceptance is checked here; values come in later tests. Trailing commas are allowed
    // after an item or member, but a comma with nothing before it is not. The last three rows
    // bracket the nesting limit: 200 arrays inside an object are read, while 300 are refused, at
    // the top or below a key.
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
    // Offsets count bytes from the very start of the text, byte order mark included. The opening
    // brace is at 12: three bytes of mark, seven of "// head" and two of the line break.
    const std::string text =
        "\xEF\xBB\xBF// head\r\n{\r\n  \"a\": \"x\\u00e9\\ud83d\\ude00\",\r\n  /* \"b\": 1 */\r\n"
        "  \"n\": {\"a\": [2, true]},\r\n  \"a\":\r\n    null\r\n}\r\n";
    auto o = jsonc::read(text);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->kind, jsonc::Kind::Object);
    EXPECT_EQ(o->begin, text.find('{'));
    EXPECT_EQ(o->end, text.rfind('}') + 1);
    ASSERT_EQ(o->members.size(), 3u);
    // The end offset is one past the last byte, so end minus begin is the length. For strings the
    // range includes both quotes and leaves escapes as they were written.
    auto bytes = [&](const jsonc::Value& v) { return text.substr(v.begin, v.end - v.begin); };

    const auto& a = o->members[0];
    EXPECT_EQ(a.key, "a");
    // The key offset points at the opening quote, not at the first letter of the key.
    EXPECT_EQ(a.key_begin, text.find("\"a\""));
    EXPECT_EQ(bytes(a.value), "\"x\\u00e9\\ud83d\\ude00\"");
    EXPECT_EQ(a.value.kind, jsonc::Kind::String);
    EXPECT_EQ(a.value.text, "x\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_TRUE(a.comma);
    // The comma is recorded with the member it follows. Here nothing stands between value and
    // comma, so its offset equals the value's end; the last member has no comma and leaves the
    // field empty.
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
    // The lookup gives the address of the member inside the members list, not of a copy, so
    // identity can be compared. The "b" member stands inside a comment and must not be found.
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
    // The size of the exponent alone must not decide overflow or underflow. 0.001e310 is 1e307 and
    // fits in a double, while 0.001e400 is 1e397 and becomes infinity; 100e-312 is 1e-310, which
    // is still a nonzero subnormal. A zero mantissa stays zero whatever the exponent, even one
    // with too many digits for an integer.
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
        // The comparison above takes 0 and -0 as equal, so the sign is checked on its own; this is
        // what tells -1e-999 from 1e-999.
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
        // Text with only white space, comments or a byte order mark is read successfully, with
        // kind None. Success alone therefore doesn't tell a caller that there is a value.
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
    // Two rows show how first place and last value combine. With "a.b": "first", "a": {}, "a.b":
    // "last", the dotted key is placed first with "last", then "a" replaces it with an empty
    // object, so nothing is left. With "a": {"b": "x"}, "a.b": "d", "a": {"b": "y"}, the object is
    // placed first with "y", then "a.b" sets "d" in it.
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
        // Absent is assumed until the state says otherwise. The value pointer is followed only in
        // the Value state, and the result is the source bytes, so a string keeps its quotes and
        // "null" differs from a missing setting.
        std::string got = "<absent>";
        if (s.state == jsonc::Setting::State::Built) got = "<built>";
        if (s.state == jsonc::Setting::State::Value) got = c.text.substr(s.value->begin, s.value->end - s.value->begin);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(JsoncSetting, MembersThatNameTheSetting) {
    // Unlike a lookup, this search also returns members that later ones override, in file order:
    // 1, 2, 4 and 9. It passes over 3, whose path is a.c.b; 5, since a dotted key is split at the
    // top level only; 6 and 7, which name something below or above the setting; and 8, a different
    // key.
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

    // A top-level prototype's members write names too, and its own prototype's.
    const std::string proto = R"({"a.b": 1, "__proto__": {"a.b": 2, "__proto__": {"a": {"b": 3}}}, "x": {"__proto__": {"a.b": 4}}})";
    // The 4 in the next check's text sits in the prototype of "x", a nested object, and is left
    // out; only the chain that starts at the top level counts.
    top = jsonc::read(proto);
    ASSERT_TRUE(top);
    got.clear();
    for (const auto& p : jsonc::members_named(*top, "a.b")) got.push_back(p.member().value.number);
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3}));
}

namespace {

// The offsets in the setting refer to the text its tree was read from, so that same text has to be
// passed here. Both states without source bytes return before the pointer is used.
std::string shown(const jsonc::Setting& s, const std::string& text) {
    if (s.state == jsonc::Setting::State::Built) return "<built>";
    if (s.state == jsonc::Setting::State::Absent) return "<absent>";
    return text.substr(s.value->begin, s.value->end - s.value->begin);
}

}  // namespace

// What the extension gets: the tree the editor builds out of JavaScript
// objects, sent to it as JSON. An object of the file that a dotted key could
// not change stays the file's; arrays take dotted keys by index only; a
// "__proto__" member is the object's prototype, whose keys the top level
// adds after its own; index-like keys come first. Each case is answered the
// same by the one-name lookup and by the tree built once.
TEST(JsoncSetting, AsTheExtensionGetsTheTree) {
    struct Case {
        std::string desc, text, name, want;
    };
    // Index-like keys show the order best. In {"1.b": "d", "1": {"c": 1}} the key "1" is set first
    // although it comes second, and "1.b" then sets "d" inside it. "01" is no index, so file order
    // holds: "01.b" is set first, then "01" replaces it and the setting is absent. The hole and
    // cut-item rows expect <built>, because those array places have no bytes in the file to point
    // at.
    const Case cases[] = {
        {"an ignored dotted key leaves the file's object", R"({"a": {"b": 1}, "a.b.c": 2})", "a", R"({"b": 1})"},
        {"the proxy beside an ignored key below it",
         R"({"claudeCode": {"environmentVariables": {"HTTPS_PROXY": "http://p:1"}},
             "claudeCode.environmentVariables.HTTPS_PROXY.x": 1})",
         "claudeCode.environmentVariables", R"({"HTTPS_PROXY": "http://p:1"})"},
        {"a placed dotted key changes it", R"({"a": {"b": 1}, "a.c": 2})", "a", "<built>"},
        {"and leaves its other members", R"({"a": {"b": 1}, "a.c": 2})", "a.b", "1"},
        {"a prototype function is no object to walk into", R"({"a": {}, "a.toString.x": 1})", "a", "{}"},
        {"a prototype function's name is a member to set", R"({"a": {}, "a.toString": 1})", "a.toString", "1"},
        {"an array item by index", R"({"a": ["x", "y"]})", "a.1", R"("y")"},
        {"an item a dotted key sets", R"({"a": ["x", "y"], "a.1": "z"})", "a.1", R"("z")"},
        {"the array it changed", R"({"a": ["x", "y"], "a.1": "z"})", "a", "<built>"},
        {"the items it left", R"({"a": ["x", "y"], "a.1": "z"})", "a.0", R"("x")"},
        {"an item past the end", R"({"a": ["x"], "a.2.b": "z"})", "a.2.b", R"("z")"},
        {"the hole before it", R"({"a": ["x"], "a.2.b": "z"})", "a.1", "<built>"},
        {"a named property of an array never arrives", R"({"a": [], "a.b": "d"})", "a.b", "<absent>"},
        {"nor does one below it", R"({"a": [], "a.b.c": "d"})", "a", "[]"},
        {"a length cuts or grows the array", R"({"a": ["x"], "a.length": 0})", "a.0", "<built>"},
        {"a length above the name", R"({"a": [["x"]], "a.length": 0})", "a.0.0", "<built>"},
        {"a prototype's keys after the file's own", R"({"__proto__": {"a.b": "p"}})", "a.b", R"("p")"},
        {"a prototype's object replaces what own keys built", R"({"a.b": "own", "__proto__": {"a": {"b": "p"}}})",
         "a.b", R"("p")"},
        {"a key the file names shadows the prototype's", R"({"a": {"b": "own"}, "__proto__": {"a": {"b": "p"}}})",
         "a.b", R"("own")"},
        {"a prototype's dotted key sets inside an own object", R"({"a": {"c": 1}, "__proto__": {"a.b": "p"}})", "a.b",
         R"("p")"},
        {"a primitive prototype is ignored", R"({"__proto__": {"a.b": "p"}, "__proto__": 5})", "a.b", R"("p")"},
        {"a null prototype ends the chain", R"({"__proto__": {"a.b": "p"}, "__proto__": null})", "a.b", "<absent>"},
        {"down the chain", R"({"__proto__": {"__proto__": {"a.b": "deep"}}})", "a.b", R"("deep")"},
        {"an array as prototype gives index keys", R"({"__proto__": ["z"]})", "0", R"("z")"},
        {"a nested object's prototype never arrives", R"({"a": {"__proto__": {"b": "p"}}})", "a.b", "<absent>"},
        {"a dotted key into a file object's prototype", R"({"a": {}, "a.__proto__.b": "p"})", "a", "{}"},
        {"an own object's member named so", R"({"a.__proto__.b": "p"})", "a.__proto__.b", R"("p")"},
        {"index keys are set first", R"({"1.b": "d", "1": {"c": 1}})", "1.b", R"("d")"},
        {"whatever their place", R"({"9.b": "d", "x": 0, "9": {}})", "9.b", R"("d")"},
        {"a leading zero is no index", R"({"01.b": "d", "01": {"c": 1}})", "01.b", "<absent>"},
    };
    for (const auto& c : cases) {
        auto top = jsonc::read(c.text);
        ASSERT_TRUE(top) << c.desc;
        EXPECT_EQ(shown(jsonc::setting(*top, c.name), c.text), c.want) << c.desc;
        // The tree is built anew from the same value for each row, so both ways of looking up
        // start from identical input.
        const jsonc::Settings tree(*top);
        EXPECT_EQ(shown(tree.at(c.name), c.text), c.want) << c.desc << " (tree)";
    }
}

// A key of many parts and a file of many keys cost what their bytes cost:
// once quadratic, 10 MB of keys took minutes and a 1.2 MB key overflowed
// the stack when its nodes were freed. The bounds are loose; what they catch
// is the square.
TEST(JsoncSetting, TimeAndMemoryLinearInTheFile) {
    using Clock = std::chrono::steady_clock;
    // The key gets 600,001 parts and about 1.2 million bytes. If each part nests in the one
    // before, any step that recurses per part, freeing included, would need that many stack
    // frames.
    std::string deep = "claudeCode";
    for (int i = 0; i < 600'000; ++i) deep += ".a";
    const std::string deep_text = "{\"" + deep + "\": 1, \"claudeCode.claudeProcessWrapper\": \"/w\"}";
    auto top = jsonc::read(deep_text);
    ASSERT_TRUE(top);
    EXPECT_EQ(shown(jsonc::setting(*top, "claudeCode.claudeProcessWrapper"), deep_text), R"("/w")");
    EXPECT_EQ(shown(jsonc::setting(*top, deep), deep_text), "1");
    // Both keys of the file lie below "claudeCode" and no member is named just that, so the object
    // exists only as something built from them.
    EXPECT_EQ(shown(jsonc::setting(*top, "claudeCode"), deep_text), "<built>");

    // The shift binds tighter than the comparison below, so text grows until it passes 1,048,576
    // or 10,485,760 bytes. Each key differs in its number, which gives "claudeCode" one child per
    // line.
    for (const std::size_t megabytes : {1u, 10u}) {
        std::string text = "{";
        for (std::size_t i = 0; text.size() < megabytes << 20; ++i)
            text += "\"claudeCode.k" + std::to_string(i) + ".x\": " + std::to_string(i) + ",\n";
        // The loop leaves a comma after its last line, so the wrapper key can follow directly.
        // Being last, it is found only after all the others have been passed.
        text += "\"claudeCode.claudeProcessWrapper\": \"/w\"}";
        // The clock starts once the text is complete, so building the input doesn't count against
        // the bound.
        const auto start = Clock::now();
        auto many = jsonc::read(text);
        ASSERT_TRUE(many);
        EXPECT_EQ(shown(jsonc::setting(*many, "claudeCode.claudeProcessWrapper"), text), R"("/w")");
        EXPECT_EQ(shown(jsonc::setting(*many, "claudeCode"), text), "<built>");
        if (megabytes == 1) {
            // The check-up's way: every key looked up in one tree.
            const jsonc::Settings tree(*many);
            std::size_t found = 0;
            // No key repeats and none lies below another, so each must be found as a value and the
            // count must equal the number of members. A lookup that walked all the members again
            // would make this loop quadratic.
            for (const auto& m : many->members) found += tree.at(m.key).state == jsonc::Setting::State::Value;
            EXPECT_EQ(found, many->members.size());
        }
        // For the smaller file the measured time also includes building the tree and looking up
        // each key in it.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << megabytes << " MB";
    }
}
