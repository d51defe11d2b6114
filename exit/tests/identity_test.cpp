/*
 * Builds a complete key file as a list of lines, changes a line or two, and checks what the
 * identity parser returns: a filled Identity or one exact error code. The list is joined to text
 * just before parsing, so the same lines can be tried with other line ends. The file name and
 * today's date are passed in beside the text, since the name may bind the file to a device and the
 * date decides on expiry. A bad display name or carrier row is the exception to the refusals: the
 * file is still accepted without it.
 */
#include <gtest/gtest.h>

#include "exit/identity.hpp"

using namespace vorlo;

namespace {

// The three keys have the required 44 characters and differ from one another, so a field filled
// from the wrong line would be noticed.
const std::string kIdentityPriv = "aPrivateKeyForTestsOnly0123456789abcdefghiA=";
const std::string kIdentityPsk = "aPresharedKeyForTestsOnly0123456789abcdefgh=";
const std::string kIdentityPub = "aPublicKeyForTestsOnly0123456789abcdefghijk=";
const std::string kHy2Pw = "Hy2Password0123456789";
const std::string kHy2Obfs = "Hy2Obfuscation0123456789";
const std::string kIdSpki = "abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=";
// Lies between the Issued and Expires dates of the base file, and keeps the tests independent of
// the clock.
const CivilDate kToday{2026, 6, 15};

// A key file as lines; each test breaks one rule of it.
std::vector<std::string> base_lines() {
    // The values depend on one another: Server is the alias of Device, AllowedIPs is the proxy
    // address as a /32, and Address is in the same /24 but is not the proxy itself. The exit is in
    // 198.51.99.x because 198.51.100.x counts as private and is refused. MTU, PersistentKeepalive,
    // AddressPool and Name are left out, so the base file also shows what happens without them.
    return {
        "# Harrow-Vane-Identity: v2",
        "# Device = US1-VL-20261030-01",
        "# Server = U1",
        "# Proxy = http://10.7.0.1:8080",
        "# Exit = 198.51.99.20",
        "# TargetUrl = https://api.anthropic.com",
        "# IpCheckUrl = https://check.example/ip",
        "# Issued = 2026-01-01",
        "# Expires = 2026-12-31",
        "# a free comment",
        "",
        "[Interface]",
        "PrivateKey = " + kIdentityPriv,
        "Address = 10.7.0.2/32",
        "",
        "[Peer]",
        "PublicKey = " + kIdentityPub,
        "PresharedKey = " + kIdentityPsk,
        "AllowedIPs = 10.7.0.1/32",
        "Endpoint = 203.0.113.7:51820",
    };
}

std::string join(const std::vector<std::string>& lines, const std::string& eol = "\n") {
    std::string out;
    // The line end follows the last line too, so the text ends with one; the size test relies on
    // that.
    for (const auto& l : lines) out += l + eol;
    return out;
}

// Replaces the line that starts with `prefix` (or appends when none does and
// `line` is not empty); an empty `line` removes it.
std::vector<std::string> with(std::vector<std::string> lines, const std::string& prefix, const std::string& line) {
    // Since the first match wins and a prefix that matches nothing leads to an append, a mistyped
    // prefix adds a second line instead of replacing the first.
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        // rfind with position 0 looks for the prefix at the start of the line only, so "Address"
        // does not match a "# AddressPool" line.
        if (it->rfind(prefix, 0) == 0) {
            if (line.empty()) lines.erase(it);
            else *it = line;
            // Leaves at once, because erase has made the iterator invalid.
            return lines;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The line lands after the [Peer] section, whether it is a header directive or a body key.
std::vector<std::string> plus(std::vector<std::string> lines, const std::string& line) {
    lines.push_back(line);
    return lines;
}

// The default host is the Endpoint address of the base file. A carrier for another host makes the
// header Invalid.
std::string id_hy2_row(const std::string& host = "203.0.113.7") {
    return "host=" + host + "|port=443|ports=20000-30000|pw=" + kHy2Pw + "|obfs=salamander|obfspw=" + kHy2Obfs +
           "|sni=carrier.example|spki=" + kIdSpki;
}

// The default file name holds no device id, so a test that does not pass one skips the comparison
// with the Device line.
Result<Identity> parse_identity(const std::vector<std::string>& lines, const std::string& file = "identity.conf",
                                const CivilDate& today = kToday) {
    return identity::parse_identity(file, join(lines), today);
}

}  // namespace

TEST(IdentityFile, AcceptedFields) {
    auto r = parse_identity(base_lines());
    ASSERT_TRUE(r.ok()) << r.error();
    const Identity& id = *r;
    EXPECT_EQ(id.device, "US1-VL-20261030-01");
    EXPECT_EQ(id.server, "U1");
    EXPECT_EQ(ip::format_ipv4(id.proxy_ip), "10.7.0.1");
    EXPECT_EQ(id.proxy_port, 8080);
    EXPECT_EQ(ip::format_ipv4(id.exit_ip), "198.51.99.20");
    EXPECT_EQ(id.target_url, "https://api.anthropic.com");
    EXPECT_EQ(id.ip_check_url, "https://check.example/ip");
    EXPECT_EQ(id.issued, (CivilDate{2026, 1, 1}));
    EXPECT_EQ(id.expires, (CivilDate{2026, 12, 31}));
    EXPECT_EQ(ip::format_ipv4(id.address), "10.7.0.2");
    // The base file has no AddressPool line; the pool is the /24 network around 10.7.0.2.
    EXPECT_EQ(ip::format_ipv4(id.address_pool), "10.7.0.0");
    EXPECT_FALSE(id.name);
    // Without a Name line the server alias serves as the name.
    EXPECT_EQ(id.exit_name(), "U1");
    EXPECT_EQ(id.expires_year_month(), "2026-12");
    EXPECT_EQ(id.wireguard.private_key.expose(), kIdentityPriv);
    EXPECT_EQ(id.wireguard.preshared_key.expose(), kIdentityPsk);
    EXPECT_EQ(id.wireguard.public_key, kIdentityPub);
    EXPECT_EQ(ip::format_ipv4(id.wireguard.endpoint_ip), "203.0.113.7");
    EXPECT_EQ(id.wireguard.endpoint_port, 51820);
    // 1280 and 25 are the defaults, as the base file sets neither value.
    EXPECT_EQ(id.wireguard.mtu, 1280);
    EXPECT_EQ(id.wireguard.persistent_keepalive, 25);
    EXPECT_EQ(id.hy2.state(), Hy2Header::State::Absent);
    EXPECT_FALSE(id.named_by_device);
    auto secrets = id.secrets();
    // Stops the test here on a wrong count, since the indexing below would run past the end.
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0].expose(), kIdentityPriv);
    EXPECT_EQ(secrets[1].expose(), kIdentityPsk);
}

TEST(IdentityFile, AcceptedVariants) {
    auto full = base_lines();
    full = plus(full, "# Name = 东京 exit");
    full = plus(full, "# AddressPool = 10.7.0.0/24");
    full = plus(full, "#Hy2Carrier=" + id_hy2_row());
    // Both a leading zero in the port and a single slash at the end are allowed; two slashes are
    // refused.
    full = with(full, "# Proxy", "# Proxy = http://10.7.0.1:08080/");
    full = with(full, "# TargetUrl", "# TargetUrl = https://api.anthropic.com/v1");
    // One list entry holding three lines: once joined, MTU and PersistentKeepalive stand in the
    // [Interface] section.
    full = with(full, "PrivateKey", "PrivateKey = " + kIdentityPriv + "\nMTU = 1420\nPersistentKeepalive = 0");
    auto r = parse_identity(full, "/keys/US1-VL-20261030-01.conf");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, "东京 exit");
    EXPECT_EQ(r->exit_name(), "东京 exit");
    EXPECT_EQ(r->proxy_port, 8080);
    EXPECT_EQ(r->wireguard.mtu, 1420);
    // 0 is a value of its own and must not be replaced by the default of 25.
    EXPECT_EQ(r->wireguard.persistent_keepalive, 0);
    // True because the file name, without directory and extension, is the same id as the Device
    // line.
    EXPECT_TRUE(r->named_by_device);
    ASSERT_TRUE(r->hy2.is_present());
    EXPECT_EQ(r->hy2.carrier().ports_last, 30000);
    auto secrets = r->secrets();
    ASSERT_EQ(secrets.size(), 4u);
    // The carrier secrets follow the two keys in a fixed order, first pw and then obfspw.
    EXPECT_EQ(secrets[2].expose(), kHy2Pw);
    EXPECT_EQ(secrets[3].expose(), kHy2Obfs);

    // Directives may stand after the body; no blanks are needed around "=".
    auto moved = with(base_lines(), "# Device", "");
    // The original Device line was removed first; otherwise this one would be reported as a
    // duplicate.
    moved = plus(moved, "#Device=US1-VL-20261030-01");
    EXPECT_TRUE(parse_identity(moved).ok());
    // Blanks around the first line; no expiry; ZIDOV1 devices have alias V1.
    auto v1 = with(base_lines(), "# Harrow", "  # Harrow-Vane-Identity: v2 \t");
    v1 = with(v1, "# Device", "# Device = ZIDOV1-Mac-VL-20261030-01");
    // Has to change along with Device, because Server must equal the alias of the device.
    v1 = with(v1, "# Server", "# Server = V1");
    v1 = with(v1, "# Expires", "");
    auto r1 = parse_identity(v1);
    ASSERT_TRUE(r1.ok()) << r1.error();
    // Expires is the one date that may be missing; the file then has no month to show.
    EXPECT_FALSE(r1->expires_year_month());
    // An empty "Name" is present but not kept.
    auto r2 = parse_identity(plus(base_lines(), "# Name ="));
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2->name);
}

TEST(IdentityFile, LineEndsReadAlike) {
    // The carrier line is last, so its row directly precedes the final line end in all three
    // texts.
    const auto lines = plus(base_lines(), "#Hy2Carrier=" + id_hy2_row());
    auto lf = identity::parse_identity("identity.conf", join(lines), kToday);
    auto crlf = identity::parse_identity("identity.conf", join(lines, "\r\n"), kToday);
    // With CR alone the whole text would be a single line if it were split at LF without
    // normalizing first.
    auto cr = identity::parse_identity("identity.conf", join(lines, "\r"), kToday);
    ASSERT_TRUE(lf.ok());
    ASSERT_TRUE(crlf.ok()) << crlf.error();
    ASSERT_TRUE(cr.ok()) << cr.error();
    for (const Identity* id : {&*crlf, &*cr}) {
        // A CR left at the end of the value would make the key 45 characters long and get it
        // refused.
        EXPECT_EQ(id->wireguard.private_key.expose(), kIdentityPriv);
        EXPECT_EQ(id->wireguard.endpoint_port, 51820);
        EXPECT_TRUE(id->hy2.is_present());
    }
}

TEST(IdentityFile, SizeLimit) {
    std::string text = join(base_lines());
    // The text already ends with a line end, so the padding forms one long comment line. The 1
    // subtracted leaves room for the newline, which brings the size exactly to the limit. The
    // subtraction is unsigned and needs the base text to be shorter than the limit.
    std::string at_limit = text + std::string(identity::kMaxKeyFileBytes - text.size() - 1, '#') + "\n";
    ASSERT_EQ(at_limit.size(), identity::kMaxKeyFileBytes);
    EXPECT_TRUE(identity::parse_identity("identity.conf", at_limit, kToday).ok());
    // The extra byte would just start another comment, so the size alone causes the refusal.
    EXPECT_EQ(identity::parse_identity("identity.conf", at_limit + "#", kToday).error(), "IDENTITY_FORMAT_INVALID");
    EXPECT_EQ(identity::parse_identity("identity.conf", "", kToday).error(), "IDENTITY_FORMAT_INVALID");
    // The byte ff cannot occur in UTF-8. It refuses the file even inside a comment, which shows
    // that the whole text is checked.
    EXPECT_EQ(identity::parse_identity("identity.conf", text + "# \xff\n", kToday).error(), "IDENTITY_FORMAT_INVALID");
}

TEST(IdentityFile, DeviceBindingAndExpiry) {
    // Differs from the base device in the last digit only, the closest mismatch there can be.
    auto other = with(base_lines(), "# Device", "# Device = US1-VL-20261030-02");
    EXPECT_EQ(parse_identity(other, "US1-VL-20261030-01.conf").error(), "IDENTITY_DEVICE_MISMATCH");
    // A name without a device id makes no claim, so there is nothing to compare.
    EXPECT_TRUE(parse_identity(other, "identity.conf").ok());
    EXPECT_TRUE(parse_identity(other, "/a/US1-VL-20261030-02").ok());
    // The errors of the file name check are passed on unchanged, although the content is good.
    EXPECT_EQ(parse_identity(other, "/a/key.conf.enc").error(), "IDENTITY_ENCRYPTED_UNSUPPORTED");
    EXPECT_EQ(parse_identity(other, "/a/").error(), "IDENTITY_FILE_NAME_INVALID");

    const CivilDate expiry{2026, 12, 31};
    struct Case {
        CivilDate today;
        bool ok;
    };
    // The expiry day itself still counts as valid, and the file is refused from the next day on. 1
    // January 2027 has a smaller month and day than the expiry, so the whole date must be
    // compared.
    const Case cases[] = {
        {expiry, true}, {{2026, 12, 30}, true}, {{2027, 1, 1}, false}, {{2027, 12, 1}, false}, {{2026, 1, 1}, true}};
    for (const auto& c : cases) {
        auto r = parse_identity(base_lines(), "identity.conf", c.today);
        EXPECT_EQ(r.ok(), c.ok) << c.today;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "IDENTITY_EXPIRED") << c.today;
        }
    }
}

TEST(IdentityFile, Refusals) {
    struct Case {
        std::vector<std::string> lines;
        // Codes about a missing, repeated or miscounted key end in its name in upper case, so the
        // code alone tells which line to look at.
        std::string code;
    };
    // Both with and plus take their list by value, so b stays unchanged from case to case.
    const auto b = base_lines();
    const Case cases[] = {
        // Format and header.
        {with(b, "# Harrow", "#Harrow-Vane-Identity: v2"), "IDENTITY_FORMAT_INVALID"},
        {with(b, "# Harrow", "# Harrow-Vane-Identity: v1"), "IDENTITY_FORMAT_INVALID"},
        {with(b, "# Device", "# Device: US1-VL-20261030-01"), "IDENTITY_HEADER_MISSING_DEVICE"},
        {with(b, "# Device", " # Device = US1-VL-20261030-01"), "IDENTITY_HEADER_MISSING_DEVICE"},
        {plus(plus(b, "# Name = a"), "#Name=b"), "IDENTITY_HEADER_DUPLICATE_NAME"},
        {plus(with(b, "# Server", ""), "# Device = US1-VL-20261030-01"), "IDENTITY_HEADER_DUPLICATE_DEVICE"},
        {plus(plus(b, "# Name = a"), "# Issued = 2026-01-01"), "IDENTITY_HEADER_DUPLICATE_ISSUED"},
        {plus(b, "# TargetUrl = https://api.anthropic.com"), "IDENTITY_HEADER_DUPLICATE_TARGETURL"},
        {with(b, "# Server", ""), "IDENTITY_HEADER_MISSING_SERVER"},
        {with(b, "# Proxy", ""), "IDENTITY_HEADER_MISSING_PROXY"},
        {with(b, "# Exit", ""), "IDENTITY_HEADER_MISSING_EXIT"},
        {with(b, "# TargetUrl", ""), "IDENTITY_HEADER_MISSING_TARGETURL"},
        {with(b, "# IpCheckUrl", ""), "IDENTITY_HEADER_MISSING_IPCHECKURL"},
        {with(b, "# Issued", ""), "IDENTITY_HEADER_MISSING_ISSUED"},
        {with(b, "# Device", "# Device ="), "IDENTITY_NAME_INVALID"},
        {with(b, "# Device", "# Device = us1-VL-20261030-01"), "IDENTITY_NAME_INVALID"},
        {with(b, "# Server", "# Server = U2"), "IDENTITY_SERVER_MISMATCH"},
        {with(b, "# Server", "# Server = V1"), "IDENTITY_SERVER_MISMATCH"},
        {with(b, "# Server", "# Server = u1"), "IDENTITY_SERVER_MISMATCH"},
        // Proxy and exit addresses.
        {with(b, "# Proxy", "# Proxy = http://10.7.0.01:8080"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = https://10.7.0.1:8080"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = http://10.7.0.1:8080//"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = http://10.7.0.1"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = http://10.7.0.1:0"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = http://"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Proxy", "# Proxy = http://8.8.8.8:8080"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Exit", "# Exit = 10.1.1.1"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Exit", "# Exit = 198.51.100.20"), "IDENTITY_PROXY_INVALID"},
        {with(b, "# Exit", "# Exit = 198.51.99.020"), "IDENTITY_PROXY_INVALID"},
        // URLs and dates.
        {with(b, "# TargetUrl", "# TargetUrl = https://api.anthropic.comx"), "IDENTITY_URL_INVALID"},
        {with(b, "# TargetUrl", "# TargetUrl = https://api.anthropic.com:443"), "IDENTITY_URL_INVALID"},
        {with(b, "# TargetUrl", "# TargetUrl = https://api.anthropic.com/v1#x"), "IDENTITY_URL_INVALID"},
        {with(b, "# TargetUrl", "# TargetUrl = https://api.anthropic.com/a b"), "IDENTITY_URL_INVALID"},
        {with(b, "# TargetUrl", "# TargetUrl = http://api.anthropic.com"), "IDENTITY_URL_INVALID"},
        {with(b, "# IpCheckUrl", "# IpCheckUrl = https://check.example:443/ip"), "IDENTITY_URL_INVALID"},
        {with(b, "# Issued", "# Issued = 2026-02-30"), "IDENTITY_DATE_INVALID"},
        {with(b, "# Expires", "# Expires = 2026-1-01"), "IDENTITY_DATE_INVALID"},
        {with(b, "# Expires", "# Expires ="), "IDENTITY_DATE_INVALID"},
        // Sections and body keys.
        {with(b, "[Peer]", ""), "IDENTITY_FORMAT_INVALID"},
        {plus(b, " [Interface] "), "IDENTITY_FORMAT_INVALID"},
        {plus(b, "DNS = 1.1.1.1"), "IDENTITY_FORBIDDEN_DIRECTIVE"},
        {plus(b, "privatekey = " + kIdentityPriv), "IDENTITY_FORBIDDEN_DIRECTIVE"},
        {plus(b, "PrivateKey: " + kIdentityPriv), "IDENTITY_FORBIDDEN_DIRECTIVE"},
        {plus(b, "PostUp = rm -rf /"), "IDENTITY_FORBIDDEN_DIRECTIVE"},
        {plus(b, "PrivateKey = " + kIdentityPriv), "IDENTITY_DIRECTIVE_COUNT_PRIVATEKEY"},
        {with(b, "PrivateKey", ""), "IDENTITY_DIRECTIVE_COUNT_PRIVATEKEY"},
        {with(b, "PresharedKey", ""), "IDENTITY_DIRECTIVE_COUNT_PRESHAREDKEY"},
        {plus(b, "PublicKey = " + kIdentityPub), "IDENTITY_DIRECTIVE_COUNT_PUBLICKEY"},
        {with(b, "PrivateKey", "PrivateKey = " + kIdentityPriv.substr(1)), "IDENTITY_KEY_INVALID"},
        {with(b, "PresharedKey", "PresharedKey = " + kIdentityPsk.substr(0, 42) + "_="), "IDENTITY_KEY_INVALID"},
        {with(b, "PublicKey", "PublicKey ="), "IDENTITY_KEY_INVALID"},
        {with(b, "Endpoint", ""), "IDENTITY_DIRECTIVE_COUNT_ENDPOINT"},
        {with(b, "Endpoint", "Endpoint = 203.0.113.7"), "IDENTITY_ENDPOINT_INVALID"},
        {with(b, "Endpoint", "Endpoint = vpn.example:51820"), "IDENTITY_ENDPOINT_INVALID"},
        {with(b, "Endpoint", "Endpoint = [::1]:51820"), "IDENTITY_ENDPOINT_INVALID"},
        {with(b, "AllowedIPs", ""), "IDENTITY_DIRECTIVE_COUNT_ALLOWEDIPS"},
        {with(b, "AllowedIPs", "AllowedIPs = 0.0.0.0/0"), "IDENTITY_ROUTE_INVALID"},
        {with(b, "AllowedIPs", "AllowedIPs = 10.7.0.1/32, 0.0.0.0/0"), "IDENTITY_ROUTE_INVALID"},
        {with(b, "Address", ""), "IDENTITY_DIRECTIVE_COUNT_ADDRESS"},
        {with(b, "Address", "Address = 10.7.0.2/24"), "IDENTITY_ADDRESS_INVALID"},
        {with(b, "Address", "Address = 10.7.0.2"), "IDENTITY_ADDRESS_INVALID"},
        {with(b, "Address", "Address = 100.64.0.2/32"), "IDENTITY_ADDRESS_INVALID"},
        {with(b, "Address", "Address = 10.7.0.1/32"), "IDENTITY_ADDRESS_INVALID"},
        {plus(b, "# AddressPool = 10.7.1.0/24"), "IDENTITY_ADDRESS_INVALID"},
        {plus(b, "# AddressPool = 10.7.0.1/24"), "IDENTITY_ADDRESS_POOL_INVALID"},
        {plus(b, "MTU = 90"), "IDENTITY_FORMAT_INVALID"},
        {plus(b, "MTU = 01420"), "IDENTITY_FORMAT_INVALID"},
        {plus(b, "MTU ="), "IDENTITY_FORMAT_INVALID"},
        {plus(plus(b, "MTU = 1420"), "MTU = 1420"), "IDENTITY_DIRECTIVE_COUNT_MTU"},
        {plus(b, "PersistentKeepalive = 1000"), "IDENTITY_FORMAT_INVALID"},
        {plus(b, "PersistentKeepalive = -1"), "IDENTITY_FORMAT_INVALID"},
        {plus(plus(b, "PersistentKeepalive = 5"), "PersistentKeepalive = 5"),
         "IDENTITY_DIRECTIVE_COUNT_PERSISTENTKEEPALIVE"},
    };
    for (const auto& c : cases) {
        // Uses the default file name and date, so the refusal has to come from the lines.
        auto r = parse_identity(c.lines);
        // Must stop the test on an accepted file, because the next line reads the error. The
        // joined text is printed, as the table has no case names.
        ASSERT_FALSE(r.ok()) << join(c.lines);
        // Comparing the code matters as much as the refusal: a body key in the wrong case or
        // written with ":" is a forbidden directive, not a missing key.
        EXPECT_EQ(r.error(), c.code) << join(c.lines);
    }
}

TEST(IdentityFile, NameRuleAndCarrierNeverRefuse) {
    struct Case {
        std::string name;
        bool kept;
    };
    std::string wide40;
    // Each 东 takes three bytes in UTF-8, so this name has 40 characters in 120 bytes. It must be
    // kept, which shows that the limit counts characters and not bytes.
    for (int i = 0; i < 40; ++i) wide40 += "东";
    // 40 characters are kept and 41 are not. Control characters also drop the name: a tab, DEL
    // (7f), and U+0085, which is c2 85 in UTF-8 and would be missed by a test for bytes below 20
    // hex.
    const Case names[] = {
        {std::string(40, 'n'), true}, {std::string(41, 'n'), false}, {"tab\tinside", false},
        {wide40, true},               {wide40 + "京", false},        {"c1\xc2\x85x", false},
        {"del\x7f", false},
    };
    for (const auto& c : names) {
        auto r = parse_identity(plus(base_lines(), "# Name = " + c.name));
        // A name that breaks the rule is dropped, but the file stays usable.
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r->name.has_value(), c.kept) << c.name;
        if (!c.kept) {
            // A dropped name acts like a missing one, so the server alias takes its place.
            EXPECT_EQ(r->exit_name(), "U1");
        }
    }
    struct CarrierCase {
        std::vector<std::string> extra;
        Hy2Header::State want;
    };
    // The two lines of the first case differ in their blanks but carry the same directive, so they
    // count as a repeat, although both rows are good.
    const CarrierCase carriers[] = {
        {{"#Hy2Carrier=" + id_hy2_row(), "# Hy2Carrier = " + id_hy2_row()}, Hy2Header::State::Invalid},
        {{"#Hy2Carrier=" + id_hy2_row("203.0.113.8")}, Hy2Header::State::Invalid},
        {{"#Hy2Carrier=nonsense"}, Hy2Header::State::Invalid},
        {{"# Hy2Carrier = " + id_hy2_row()}, Hy2Header::State::Present},
    };
    for (const auto& c : carriers) {
        auto lines = base_lines();
        for (const auto& e : c.extra) lines = plus(lines, e);
        auto r = parse_identity(lines);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->hy2.state(), c.want);
        // The carrier adds its two secrets only when Present; an Invalid one leaves just the two
        // keys.
        EXPECT_EQ(r->secrets().size(), c.want == Hy2Header::State::Present ? 4u : 2u);
    }
}
