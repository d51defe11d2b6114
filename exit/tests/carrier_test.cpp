/*
 * Feeds text rows to the two carrier parsers, together with the host address a row is expected to
 * carry, and checks the filled struct, the empty result or the header state that comes back. The
 * helpers build one good row and let a test change a single field, so a refusal can be traced to
 * that change. The formats differ in strictness: a hy2 row with its fields out of order or a key
 * repeated is refused, while a tcp row may have its fields in another order and takes the last
 * value of a repeated key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "exit/carrier.hpp"

using namespace vorlo;
using namespace vorlo::identity;

namespace {

const Ipv4Addr kHost{{203, 0, 113, 7}};
// Differs from kObfs, so a parser that mixed up the two secrets would fail the field checks. Its
// 23 characters lie between the tested lengths: 19 and 65 are refused and 64 passes.
const std::string kPw = "Pw0123456789abcdefghXYZ";
const std::string kObfs = "Ob0123456789abcdefghXYZ";
// 43 characters of the standard base64 alphabet, with + and /, then one = as padding. The same
// length with - and _ is among the refused rows.
const std::string kSpki = "abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=";

// The arguments are positional, so a case that changes a late field must spell out the ones before
// it: a new pw needs host, port and ports first.
std::string hy2_row(const std::string& host = "203.0.113.7", const std::string& port = "443",
                    const std::string& ports = "20000-30000", const std::string& pw = kPw,
                    const std::string& obfs = "salamander", const std::string& obfspw = kObfs,
                    const std::string& sni = "carrier.example", const std::string& spki = kSpki) {
    return "host=" + host + "|port=" + port + "|ports=" + ports + "|pw=" + pw + "|obfs=" + obfs +
           "|obfspw=" + obfspw + "|sni=" + sni + "|spki=" + spki;
}

const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";
// Unpadded and URL-safe, the opposite of kSpki: here - and _ are valid, and a 43-character value
// ending in + is dropped.
const std::string kUrlSafePbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q";  // 43

// A vector of pairs keeps the fields in order, so a test can reverse them or find one by key
// before joining.
std::vector<std::pair<std::string, std::string>> tcp_fields() {
    return {{"host", "203.0.113.7"}, {"port", "8443"}, {"uuid", kUuid}, {"pbk", kUrlSafePbk},
            {"sid", "0a1b"},         {"sni", "www.example.com"}, {"fp", "chrome"}};
}

std::string join(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "|") + k + "=" + v;
    return out;
}

// A key that is not in tcp_fields() changes nothing, and the case would then test a good row
// without notice.
std::string tcp_with(const std::string& key, const std::string& value) {
    auto f = tcp_fields();
    for (auto& kv : f)
        if (kv.first == key) kv.second = value;
    return join(f);
}

}  // namespace

TEST(Hy2Row, AcceptedFields) {
    auto c = parse_hy2_row(hy2_row(), kHost);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host, kHost);
    EXPECT_EQ(c->port, 443);
    EXPECT_EQ(c->ports_first, 20000);
    EXPECT_EQ(c->ports_last, 30000);
    EXPECT_EQ(c->pw.expose(), kPw);
    EXPECT_EQ(c->obfspw.expose(), kObfs);
    EXPECT_EQ(c->sni, "carrier.example");
    EXPECT_EQ(c->spki, kSpki);
    // The upper edges pass: port 65535 and a password of 64 characters. 1024 is the lowest range
    // start accepted here; 1000 and 999 are refused below.
    EXPECT_TRUE(parse_hy2_row(hy2_row("203.0.113.7", "443", "1024-65535", std::string(64, 'a')), kHost));
    // Leading zeros are fine in port numbers, unlike in the host, and a range may be as small as
    // two ports.
    EXPECT_TRUE(parse_hy2_row(hy2_row("203.0.113.7", "00443", "01024-1025"), kHost));
}

TEST(Hy2Row, Refused) {
    // Holds the same good values with port before host, so the order alone makes it fail.
    const std::string reordered = "port=443|host=203.0.113.7|ports=20000-30000|pw=" + kPw +
                                  "|obfs=salamander|obfspw=" + kObfs + "|sni=carrier.example|spki=" + kSpki;
    const std::string cases[] = {
        "",
        reordered,
        hy2_row() + "|",
        hy2_row() + "|extra=1",
        hy2_row() + "|spki=" + kSpki,
        hy2_row("203.0.113.8"),
        hy2_row("203.0.113.07"),
        hy2_row("203.0.113.7", "0"),
        hy2_row("203.0.113.7", "443", "1000-2000"),
        hy2_row("203.0.113.7", "443", "30000-20000"),
        hy2_row("203.0.113.7", "443", "20000-20000"),
        hy2_row("203.0.113.7", "443", "20000:30000"),
        hy2_row("203.0.113.7", "443", "20000-65536"),
        hy2_row("203.0.113.7", "443", "999-2000"),
        hy2_row("203.0.113.7", "443", "20000-30000-40000"),
        hy2_row("203.0.113.7", "443", "20000-30000", std::string(19, 'a')),
        hy2_row("203.0.113.7", "443", "20000-30000", std::string(65, 'a')),
        hy2_row("203.0.113.7", "443", "20000-30000", std::string(19, 'a') + "_"),
        hy2_row("203.0.113.7", "443", "20000-30000", kPw, "none"),
        hy2_row("203.0.113.7", "443", "20000-30000", kPw, "salamander", "short"),
        hy2_row("203.0.113.7", "443", "20000-30000", kPw, "salamander", kObfs, "Carrier.example"),
        hy2_row("203.0.113.7", "443", "20000-30000", kPw, "salamander", kObfs, "a.b"),
        hy2_row("203.0.113.7", "443", "20000-30000", kPw, "salamander", kObfs, "c.example",
                "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE="),
        "host=203.0.113.7|port=443|ports=20000-30000|pw=" + kPw + "|obfs=salamander|obfspw=" + kObfs +
            "|sni=carrier.example|spki",
        "host=203.0.113.7||port=443",
        " " + hy2_row(),
    };
    for (const auto& row : cases) EXPECT_FALSE(parse_hy2_row(row, kHost)) << row;
}

TEST(Hy2Row, HeaderState) {
    struct Case {
        std::string text;
        Hy2Header::State want;
    };
    // Absent means that no line holds the directive in its exact form: "#" in the first column,
    // the name, then "=". Blanks after "#" and around "=" do not matter. Once the directive is
    // there, a bad row or a second line gives Invalid, even when the first line was good.
    const Case cases[] = {
        {"# Harrow-Vane-Identity: v2\n[Interface]\n", Hy2Header::State::Absent},
        {"#Hy2Carrier=" + hy2_row() + "\n", Hy2Header::State::Present},
        {"# \tHy2Carrier =  " + hy2_row() + "  \n", Hy2Header::State::Present},
        {"#Hy2Carrier=" + hy2_row() + "\n#Hy2Carrier=" + hy2_row() + "\n", Hy2Header::State::Invalid},
        {"#Hy2Carrier=" + hy2_row() + "\n#Hy2Carrier=junk\n", Hy2Header::State::Invalid},
        {"#Hy2Carrier=" + hy2_row("203.0.113.8") + "\n", Hy2Header::State::Invalid},
        {"#Hy2Carrier=\n", Hy2Header::State::Invalid},
        {" #Hy2Carrier=" + hy2_row() + "\n", Hy2Header::State::Absent},    // a comment
        {"#Hy2CarrierX=" + hy2_row() + "\n", Hy2Header::State::Absent},   // another name
        {"#Hy2Carrier: " + hy2_row() + "\n", Hy2Header::State::Absent},
    };
    for (const auto& c : cases) EXPECT_EQ(hy2_header(c.text, kHost).state(), c.want) << c.text;
    // The text has no final newline, so the last line must be read without one.
    EXPECT_EQ(hy2_header("#Hy2Carrier=" + hy2_row(), kHost).carrier().port, 443);
}

TEST(TcpRow, AcceptedInAnyOrder) {
    auto fields = tcp_fields();
    auto forward = parse_tcp_carrier_row(join(fields), kHost);
    ASSERT_TRUE(forward);
    // Reversing puts fp first and host last, and the line end added below must not become part of
    // the host value.
    std::reverse(fields.begin(), fields.end());
    auto reversed = parse_tcp_carrier_row(join(fields) + "\r\n", kHost);
    ASSERT_TRUE(reversed);
    for (const auto* c : {&*forward, &*reversed}) {
        EXPECT_EQ(c->host, kHost);
        EXPECT_EQ(c->port, 8443);
        EXPECT_EQ(c->uuid.expose(), kUuid);
        EXPECT_EQ(c->pbk, kUrlSafePbk);
        EXPECT_EQ(c->sid, "0a1b");
        EXPECT_EQ(c->sni, "www.example.com");
        EXPECT_EQ(c->fp, "chrome");
    }
    // A repeated key takes its last value.
    auto repeated = parse_tcp_carrier_row("port=1|" + join(tcp_fields()) + "|sid=ff", kHost);
    // port appears as 1 and then 8443, sid as 0a1b and then ff.
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->port, 8443);
    EXPECT_EQ(repeated->sid, "ff");
}

TEST(TcpRow, Dropped) {
    // Drops one field and keeps the others, to show that the field is required.
    auto without = [](const std::string& key) {
        auto f = tcp_fields();
        std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
        return join(f);
    };
    std::string upper_uuid = kUuid;
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char. Digits and dashes stay as they are.
    for (char& c : upper_uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The second uuid has a 0 where the first dash belongs, so its length is still 36. An odd
    // number of sid digits fails ("a", "abc"), as does upper case. An unknown key such as flow
    // drops the row instead of being skipped.
    const std::string cases[] = {
        tcp_with("uuid", upper_uuid),
        tcp_with("uuid", "0123abcd04567-89ef-0123-456789abcdef"),
        tcp_with("uuid", kUuid + "0"),
        tcp_with("sid", "a"),
        tcp_with("sid", std::string(17, 'a')),
        tcp_with("sid", "0A"),
        tcp_with("sid", "abc"),
        tcp_with("fp", "opera"),
        tcp_with("fp", "randomizednoalpn"),
        tcp_with("fp", "chrome1"),
        tcp_with("fp", "ch"),
        tcp_with("fp", std::string(13, 'a')),
        tcp_with("pbk", kUrlSafePbk.substr(1)),
        tcp_with("pbk", kUrlSafePbk.substr(1) + "+"),
        tcp_with("sni", "WWW.example.com"),
        tcp_with("host", "203.0.113.8"),
        tcp_with("port", "65536"),
        join(tcp_fields()) + "|flow=xtls-rprx-vision",
        join(tcp_fields()) + "|",
        without("sid"),
        without("host"),
        "",
        "# comment",
    };
    for (const auto& row : cases) EXPECT_FALSE(parse_tcp_carrier_row(row, kHost)) << row;
    // 16 hex digits is the longest sid accepted here; 17 is in the list above.
    EXPECT_TRUE(parse_tcp_carrier_row(tcp_with("sid", "0123456789abcdef"), kHost));
    // Every name the engine knows, digits included.
    for (std::string fp : {"360", "qq", "randomized", "edge", "ios"})
        EXPECT_TRUE(parse_tcp_carrier_row(tcp_with("fp", fp), kHost)) << fp;
}

TEST(TcpRow, CarrierFileReading) {
    const std::string good = join(tcp_fields());
    const std::string second = tcp_with("port", "9443");
    // Mixes CRLF and LF, a comment, a blank line, an indented row, a row with a bad fp, a
    // commented-out row, a tabbed row and a line holding only U+3000, an ideographic space. Just
    // the two good rows may come through, in file order.
    const std::string file = "# carriers\r\n\r\n  " + good + "  \r\n" + tcp_with("fp", "1") + "\n#" + good +
                             "\n\t" + second + "\n" + "\xe3\x80\x80\n";
    auto rows = parse_tcp_carriers(file, kHost);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].port, 8443);
    EXPECT_EQ(rows[1].port, 9443);
    EXPECT_TRUE(parse_tcp_carriers("", kHost).empty());
    // A row for another host is left out, and the result is an empty list, not an error.
    EXPECT_TRUE(parse_tcp_carriers(good, Ipv4Addr{{203, 0, 113, 8}}).empty());
}
