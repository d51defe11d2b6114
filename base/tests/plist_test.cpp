/*
 * Checks that property lists in XML, binary and old text form are read into the same kind of
 * value, and that broken, too deep or too large input is refused with a fixed error code. One
 * sample value is written three ways, as an expected value, as XML and as binary made by libplist,
 * and the parsed results must equal the first. Malformed binary input is put together by hand, so
 * that object references can form long chains, shared levels and cycles. The later tests cover
 * form detection, repeated keys, nesting limits and the details of the text form.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/plist.hpp"

using namespace vorlo;
using plist::Array;
using plist::Data;
using plist::Dict;
using plist::Value;

namespace {

// Every kind the XML and binary forms carry, keys deliberately not sorted.
Value every_kind() {
    // The three spellings of this value must be changed together. Its date counts seconds from
    // 1970: 978307200 is the start of 2001, and one day more gives the 2001-01-02 of the XML. The
    // blob starts with a zero byte, so its length of 3 is given; without it the string would end
    // up empty.
    return Value(Dict{
        {"zeta", Value("text ü")},
        {"alpha", Value(true)},
        {"no", Value(false)},
        {"count", Value(42)},
        {"negative", Value(-5)},
        {"ratio", Value(0.5)},
        {"when", Value(plist::Date{978307200 + 86400, 0})},
        {"blob", Value(Data{std::string("\x00\xff\x10", 3)})},
        {"list", Value(Array{Value("a"), Value(Array{}), Value(Dict{})})},
        {"nested", Value(Dict{{"CFBundleShortVersionString", Value("1.2.3")}})},
    });
}

// The data element AP8Q is base64 for the bytes 00 FF 10. The entries stand in the same order as
// in every_kind, since the test also checks key order.
constexpr const char* kEveryKindXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>zeta</key><string>text ü</string>
  <key>alpha</key><true/>
  <key>no</key><false/>
  <key>count</key><integer>42</integer>
  <key>negative</key><integer>-5</integer>
  <key>ratio</key><real>0.5</real>
  <key>when</key><date>2001-01-02T00:00:00Z</date>
  <key>blob</key><data>AP8Q</data>
  <key>list</key><array><string>a</string><array/><dict/></array>
  <key>nested</key><dict><key>CFBundleShortVersionString</key><string>1.2.3</string></dict>
</dict>
</plist>
)";

// The same value built with libplist itself and written in binary form.
std::string every_kind_binary() {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "zeta", plist_new_string("text ü"));
    plist_dict_set_item(d, "alpha", plist_new_bool(1));
    plist_dict_set_item(d, "no", plist_new_bool(0));
    plist_dict_set_item(d, "count", plist_new_uint(42));
    // The cast wraps -5 to 2^64 - 5, the same 64 bits as the signed number, and the parser is
    // expected to give -5 back.
    plist_dict_set_item(d, "negative", plist_new_uint(static_cast<uint64_t>(-5)));
    plist_dict_set_item(d, "ratio", plist_new_real(0.5));
    // libplist counts this date from the start of 2001, so one day is 86400 here where every_kind
    // adds the seconds since 1970.
    plist_dict_set_item(d, "when", plist_new_date(86400, 0));
    plist_dict_set_item(d, "blob", plist_new_data("\x00\xff\x10", 3));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("a"));
    plist_array_append_item(list, plist_new_array());
    plist_array_append_item(list, plist_new_dict());
    plist_dict_set_item(d, "list", list);
    plist_t nested = plist_new_dict();
    plist_dict_set_item(nested, "CFBundleShortVersionString", plist_new_string("1.2.3"));
    plist_dict_set_item(d, "nested", nested);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(d, &bin, &len);
    // The length is passed because binary output contains zero bytes. The copy has to be made
    // before the buffer is released on the next line.
    std::string out(bin, len);
    plist_to_bin_free(bin);
    // The dictionary and arrays took over the nodes added to them, so freeing the top node frees
    // them all; freeing list or nested as well would be a double free.
    plist_free(d);
    return out;
}

// A binary list of arrays written by hand: object i holds references to the
// objects refs[i] (4-byte references and offsets), object 0 at the top.
std::string arrays_binary(const std::vector<std::vector<uint32_t>>& refs) {
    // Appends the low n bytes of v, highest byte first, as the binary form stores its numbers: 258
    // in 4 bytes is 00 00 01 02.
    auto be = [](std::string& out, uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& r : refs) {
        // The position is noted before the object's first byte is written, because the table at
        // the end must point at its marker.
        offsets.push_back(out.size());
        // An array marker holds counts up to 14 in its low four bits, so three items give A3. The
        // value 15 there means that the count follows as an integer of its own.
        if (r.size() < 15) {
            out += static_cast<char>(0xA0 | r.size());
        } else {
            out += '\xAF';
            out += '\x12';  // a 4-byte count follows
            be(out, r.size(), 4);
        }
        for (uint32_t x : r) be(out, x, 4);
    }
    const uint64_t table = out.size();
    for (uint64_t o : offsets) be(out, o, 4);
    // The fixed 32-byte trailer starts here: six zero bytes, the width of an offset, the width of
    // a reference, then three 8-byte numbers for the object count, the top object and the start of
    // the offset table. Readers find everything else from it, so it must come last.
    out += std::string(6, '\0');
    out += '\x04';
    out += '\x04';
    be(out, refs.size(), 8);
    be(out, 0, 8);
    be(out, table, 8);
    return out;
}

}  // namespace

TEST(Plist, XmlAndBinaryGiveTheSameValueInKeyOrder) {
    auto xml = plist::parse(kEveryKindXml);
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(*xml, every_kind());
    const std::string bin = every_kind_binary();
    // Makes sure libplist really wrote binary; otherwise the comparison below could pass without
    // testing that form.
    ASSERT_EQ(bin.substr(0, 8), "bplist00");
    auto b = plist::parse(bin);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, every_kind());
    auto strict = plist::parse_xml_or_binary(bin);
    ASSERT_TRUE(strict);
    EXPECT_EQ(*strict, every_kind());

    EXPECT_EQ(*xml->find("nested")->find_string("CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(xml->find("missing"), nullptr);
    EXPECT_EQ(xml->find_string("alpha"), nullptr);  // not a string
    EXPECT_EQ(xml->find("zeta")->find("x"), nullptr);  // not a dictionary
    ASSERT_NE(xml->dict(), nullptr);
    // "zeta" was written first and sorts last, so finding it in front shows that file order is
    // kept.
    EXPECT_EQ(xml->dict()->front().first, "zeta");
}

TEST(Plist, UidFromBinary) {
    // The array takes over the node, so only the array is freed below.
    plist_t u = plist_new_uid(7);
    plist_t a = plist_new_array();
    plist_array_append_item(a, u);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(a, &bin, &len);
    std::string bytes(bin, len);
    plist_to_bin_free(bin);
    plist_free(a);
    auto v = plist::parse(bytes);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, Value(Array{Value(plist::Uid{7})}));
}

TEST(Plist, DetectsTheForm) {
    struct Case {
        std::string bytes;
        plist::Form want;
    };
    // Detection looks at how the text begins, not at whether it is valid: "bplist00..." counts as
    // binary. A leading "<" isn't enough for XML, since data in the text form starts with it too,
    // and whatever is neither XML nor binary, even empty input, is Text.
    const Case cases[] = {
        {"bplist00...", plist::Form::Binary},
        {"<?xml version=\"1.0\"?><plist/>", plist::Form::Xml},
        {"\xef\xbb\xbf \n<!DOCTYPE plist><plist/>", plist::Form::Xml},
        {"  <plist version=\"1.0\"><dict/></plist>", plist::Form::Xml},
        {"<0fbd77>", plist::Form::Text},
        {"{ a = b; }", plist::Form::Text},
        {"", plist::Form::Text},
    };
    for (const auto& c : cases) EXPECT_EQ(plist::detect(c.bytes), c.want) << c.bytes;
}

TEST(Plist, RefusesBrokenXmlAndBinary) {
    struct Case {
        std::string bytes;
        std::string code;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><plist><dict><key>a</key>", "PLIST_XML_INVALID"},
        {"<?xml version=\"1.0\"?><plist><dict><key>a</key><string>x</string></plist>", "PLIST_XML_INVALID"},
        {"<?xml version=\"1.0\"?>", "PLIST_XML_INVALID"},
        {"bplist00", "PLIST_BINARY_INVALID"},
        {every_kind_binary().substr(0, 40), "PLIST_BINARY_INVALID"},
    };
    for (const auto& c : cases) {
        auto r = plist::parse(c.bytes);
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_EQ(r.error(), c.code) << c.bytes;
    }
    // The plain parse function reads this form; the stricter one has to refuse it with a code that
    // differs from a syntax error.
    auto text = plist::parse_xml_or_binary("{ a = b; }");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "PLIST_FORM_UNSUPPORTED");
}

TEST(Plist, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    // In both documents "a" is 1, then "b" is 3, then "a" is 2. The second "a" changes the value
    // in its first place, so "a" still comes before "b".
    const Value want(Dict{{"a", Value("2")}, {"b", Value("3")}});
    for (const std::string text :
         {"<plist><dict><key>a</key><string>1</string><key>b</key><string>3</string>"
          "<key>a</key><string>2</string></dict></plist>",
          "{ a = 1; b = 3; a = 2; }"}) {
        auto r = plist::parse(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, want) << text;
    }
}

TEST(Plist, RefusesNestingBeyondTheLimit) {
    // The first depth is one past the limit and finds an off-by-one; the second is deep enough
    // that a parser recursing without a check could exhaust the stack.
    for (int depth : {plist::kMaxDepth + 1, 200000}) {
        std::string deep_xml = "<plist>";
        for (int i = 0; i < depth; ++i) deep_xml += "<array>";
        for (int i = 0; i < depth; ++i) deep_xml += "</array>";
        deep_xml += "</plist>";
        auto x = plist::parse(deep_xml);
        ASSERT_FALSE(x) << depth;
        EXPECT_EQ(x.error(), "PLIST_TOO_DEEP") << depth;
    }

    // Binary: a chain of arrays, a chain that shares each level twice (2^40
    // values once copied out), and an array that holds itself.
    auto chain = [](uint32_t n, int width) {
        // Object i refers to object i + 1 as many times as width says, and the last object stays
        // an empty array. A chain of 3 with width 1 gives the references {1}, {2}, {}, which is
        // three arrays inside each other.
        std::vector<std::vector<uint32_t>> refs(n);
        for (uint32_t i = 0; i + 1 < n; ++i) refs[i].assign(width, i + 1);
        return refs;
    };
    auto short_chain = plist::parse(arrays_binary(chain(3, 1)));
    ASSERT_TRUE(short_chain) << short_chain.error();
    EXPECT_EQ(*short_chain, Value(Array{Value(Array{Value(Array{})})}));
    struct Case {
        std::string bytes;
        std::string code;
    };
    // With width 2 and 40 levels the file has only 40 objects, but copying out shared ones doubles
    // the count at each level, so it is refused for size and not for depth. The last two rows are
    // cycles: an array that holds itself, and one where objects 1 and 2 hold each other below the
    // top. Both count as invalid binary, not as too deep.
    const Case binary_cases[] = {
        {arrays_binary(chain(plist::kMaxDepth + 1, 1)), "PLIST_TOO_DEEP"},
        {arrays_binary(chain(200000, 1)), "PLIST_TOO_DEEP"},
        {arrays_binary(chain(40, 2)), "PLIST_TOO_LARGE"},
        {arrays_binary({{0}}), "PLIST_BINARY_INVALID"},
        {arrays_binary({{1}, {2}, {1}}), "PLIST_BINARY_INVALID"},
    };
    for (const auto& c : binary_cases) {
        auto r = plist::parse(c.bytes);
        ASSERT_FALSE(r) << c.code;
        EXPECT_EQ(r.error(), c.code);
    }

    // Exactly kMaxDepth nested arrays must still be read, which fixes the limit from the accepted
    // side.
    const std::string ok_text = std::string(plist::kMaxDepth, '(') + std::string(plist::kMaxDepth, ')');
    EXPECT_TRUE(plist::parse_text(ok_text));
    // Far past the limit: refused before the stack runs out.
    const std::string deep_text = std::string(100000, '(') + std::string(100000, ')');
    auto t = plist::parse_text(deep_text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "PLIST_TOO_DEEP");
}

TEST(PlistText, ReadsTheOldTextForm) {
    struct Case {
        std::string text;
        Value want;
    };
    // In the escape row \101 is octal for 65, the letter "A", \7 is the bell character, and
    // \Ud83d\Ude00 is a surrogate pair that joins into U+1F600. In the data row spaces and line
    // breaks between the hex digits are skipped, leaving five bytes. The comma before the closing
    // bracket of an array adds no item.
    const Case cases[] = {
        {"{ CFBundleShortVersionString = \"1.2.3\"; CFBundleName = Claude; }",
         Value(Dict{{"CFBundleShortVersionString", Value("1.2.3")}, {"CFBundleName", Value("Claude")}})},
        // The last entry may go without its ";"; keys may be quoted.
        {"{\"a b\" = x; c = y}", Value(Dict{{"a b", Value("x")}, {"c", Value("y")}})},
        {"{}", Value(Dict{})},
        {"( a, \"b\", ( ), {k = v;}, )",
         Value(Array{Value("a"), Value("b"), Value(Array{}), Value(Dict{{"k", Value("v")}})})},
        {"()", Value(Array{})},
        {"<0fbd77 1234\n>", Value(Data{std::string("\x0f\xbd\x77\x12\x34", 5)})},
        {"<>", Value(Data{})},
        {"/usr/local/bin:1.0-beta_$x", Value("/usr/local/bin:1.0-beta_$x")},
        {"'single quoted'", Value("single quoted")},
        {R"("tab\tnl\n\"q\" \\ \'")", Value("tab\tnl\n\"q\" \\ '")},
        {R"("\101\7\U00e9\U4e2d\Ud83d\Ude00")", Value("A\a\u00e9\u4e2d\U0001F600")},
        {"\"\xe4\xb8\xad\xe6\x96\x87\"", Value("\xe4\xb8\xad\xe6\x96\x87")},
        {"\xef\xbb\xbf// comment\n/* block\n comment */ { a /* in */ = b; // tail\n }",
         Value(Dict{{"a", Value("b")}})},
        {"  \n\"\"  ", Value("")},
    };
    for (const auto& c : cases) {
        auto r = plist::parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(PlistText, RefusesBrokenText) {
    struct Case {
        std::string text;
        std::string code = "PLIST_TEXT_INVALID";
    };
    // Rows give only the text, and the code falls back to the default above. Octal escapes stop at
    // ASCII: \200 is 128 and is refused, while \101 is read in the test before. A comment left
    // open is an error even after a complete value.
    const Case cases[] = {
        {""},
        {"   // only a comment\n"},
        {"{ a = b; "},             // unterminated dictionary
        {"{ a b; }"},              // no "="
        {"{ a = b c = d; }"},      // no ";" between entries
        {"{ a = ; }"},             // missing value
        {"{ (x) = y; }"},          // a key must be a string
        {"( a b )"},               // no "," between items
        {"( a, "},
        {"<0fb>"},                 // odd number of digits
        {"<0fzz>"},
        {"<0f"},
        {"\"unterminated"},
        {"\"bad escape at end\\"},
        {"\"\\U\""},               // \U without digits
        {"\"\\Ud83d\""},           // lone high surrogate
        {"\"\\Ude00\""},           // lone low surrogate
        {"\"\\200\""},             // NeXTSTEP byte
        {"a b"},                   // text after the value
        {"/* never closed"},
        {"{ a = b; } /* never closed"},
        {"\"\xff\""},              // not UTF-8
        {"*"},
    };
    for (const auto& c : cases) {
        // This goes straight to the text parser, so the outcome doesn't depend on which form
        // detection would choose.
        auto r = plist::parse_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.code) << c.text;
    }
}
