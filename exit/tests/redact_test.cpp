#include <gtest/gtest.h>

#include "exit/redact.hpp"

using namespace vorlo;

namespace {
Redactor make(std::initializer_list<const char*> values) {
    std::vector<Secret> v;
    for (const char* s : values) v.emplace_back(s);
    return Redactor(std::move(v));
}
}  // namespace

TEST(Redactor, KnownValues) {
    struct Case {
        std::vector<const char*> secrets;
        std::string line, want;
    };
    const Case cases[] = {
        {{"abcdef", "cd"}, "x abcdef cd y", "x <redacted> <redacted> y"},
        {{"cd", "abcdef"}, "x abcdef cd y", "x ab<redacted>ef <redacted> y"},
        {{""}, "nothing here", "nothing here"},
        {{"", "k"}, "kk", "<redacted><redacted>"},
        {{"aa"}, "aaa", "<redacted>a"},
        {{"s3cr3t"}, "no match", "no match"},
        // A later value is searched in the already rewritten line.
        {{"x", "<redacted>"}, "x", "<redacted>"},
        // Known values first, then the field masking.
        {{"tok"}, "{\"uuid\":\"u-1\",\"t\":\"tok\"}", "{\"uuid\":\"<redacted>\",\"t\":\"<redacted>\"}"},
    };
    for (const auto& c : cases) {
        std::vector<Secret> v;
        for (const char* s : c.secrets) v.emplace_back(s);
        Redactor r(std::move(v));
        EXPECT_EQ(r.redact(c.line), c.want) << c.line;
    }
}

TEST(Redactor, FieldMasking) {
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {R"({"password":"a\"b","next":1})", R"({"password":"<redacted>","next":1})"},
        {R"({"password" :  "x", "private_key":"k", "pre_shared_key":"p", "username":"bob"})",
         R"({"password" :  "<redacted>", "private_key":"<redacted>", "pre_shared_key":"<redacted>", "username":"<redacted>"})"},
        {R"({"password":""})", R"({"password":"<redacted>"})"},
        {R"({"uuid":5})", R"({"uuid":5})"},
        {R"({"uuid":null,"password":"z"})", R"({"uuid":null,"password":"<redacted>"})"},
        {R"({"uuid":"})", R"({"uuid":"<redacted>)"},
        {R"({"password":"a\\","x":"y"})", R"({"password":"<redacted>","x":"y"})"},
        {R"("password")", R"("password")"},
        {R"({"pw":"x"})", R"({"pw":"x"})"},
        {"username=bob", "username=bob"},
        {"h.example|pw=abc|obfspw=def", "h.example|pw=<redacted>|obfspw=<redacted>"},
        {"password=&user=x", "password=&user=x"},
        {"pw=\"x y\"", "pw=<redacted> y\""},
        {"my_password=hunter2,next", "my_password=<redacted>,next"},
        {"xpw=1\tuuid=2\npassword=3\xe3\x80\x80tail", "xpw=<redacted>\tuuid=<redacted>\npassword=<redacted>\xe3\x80\x80tail"},
        {"uuid=abc&pw=def", "uuid=<redacted>&pw=<redacted>"},
        {"no secrets at all", "no secrets at all"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact::redact_json_fields(c.text), c.want) << c.text;
        EXPECT_EQ(make({}).redact(c.text), c.want) << c.text;
    }
}

TEST(Redactor, MaskAfter) {
    struct Case {
        std::string text, needle;
        bool json;
        std::string want;
    };
    const Case cases[] = {
        {R"("k" x "k":"v")", "\"k\"", true, R"("k" x "k":"<redacted>")"},
        {R"("k":1 "k":"v")", "\"k\"", true, R"("k":1 "k":"<redacted>")"},
        {"\"k\"\t:\n\"v\"", "\"k\"", true, "\"k\"\t:\n\"<redacted>\""},
        {R"("k":"a""k":"b")", "\"k\"", true, R"("k":"<redacted>""k":"<redacted>")"},
        {"a=1 a=2", "a=", false, "a=<redacted> a=<redacted>"},
        {"a=", "a=", false, "a="},
        {"a=1", "", false, "a=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact::mask_after(c.text, c.needle, c.json), c.want) << c.text;
}

namespace vorlo {
namespace {

TEST(StreamRedactor, HidesValuesAcrossPiecesLineFeedsAndBlanks) {
    const std::vector<Secret> secrets = {Secret(std::string("pass\nword")), Secret(std::string("blank  ")),
                                         Secret(std::string("pa"))};
    struct Case {
        std::vector<std::string> pieces;
        std::string want;
        std::string held_after_first;  // what the first piece gave
    };
    const Case cases[] = {
        {{"a pass\nword b"}, "a <redacted> b", "a <redacted> "},  // "b" may begin "blank  "
        {{"a pass\nwo", "rd b"}, "a <redacted> b", "a "},
        {{"x blank  \n"}, "x <redacted>\n", "x <redacted>\n"},
        {{"x blan", "k  y"}, "x <redacted>y", "x "},
        {{"pass\n", "nothing"}, "<redacted>ss\nnothing", ""},
        {{"ends with bla"}, "ends with bla", "ends with "},
        {{"plain"}, "plain", "plain"},
    };
    for (const auto& c : cases) {
        StreamRedactor hide(secrets);
        std::string out;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            out += hide.feed(c.pieces[i]);
            if (i == 0) {
                EXPECT_EQ(out, c.held_after_first) << c.want;
            }
        }
        out += hide.finish();
        EXPECT_EQ(out, c.want);
    }
}

}  // namespace
}  // namespace vorlo
