/*
 * Checks how an exit's secret is stored, read back, loaded and rendered, and that its text does
 * not leak into step messages, load errors or the record. Most tests build a Sys over a temporary
 * root, plant files with spit or store them through the writers, then compare what the exit
 * functions return. Tables of cases cover the parsers' refusals, usually by the start of the error
 * text. Two checks depend on the user running the tests, since root ignores permission bits and
 * only root can give files away.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon-macos/exitrec/record.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "exit/channel.hpp"
#include "ipc/install_id.hpp"
#include "sys_test_util.hpp"
#include "testing/key_files.hpp"

using namespace vorlo;
using namespace vorlo::testing;

namespace {

// Passed in as the current date so that expiry does not depend on the clock. The key file used
// here runs until 2026-12, so it is valid on this day.
const CivilDate kToday{2026, 6, 15};

using vorlo::testing::hy2_line;
using vorlo::testing::key_file;
using vorlo::testing::tcp_row;
// References to the strings the key file fixture is built around, so the leak search looks for
// what the files really contain.
const std::string& kPriv = vorlo::testing::kKeyPriv;
const std::string& kHy2Pw = vorlo::testing::kKeyHy2Pw;
const std::string& kUuid = vorlo::testing::kKeyUuid;
const std::string kPassword = "hunter2-Pa55";


// Every text a test can see: the steps and a load error.
void expect_no_secret(const std::string& text, const std::string& what) {
    // Searches for each string anywhere in the text. EXPECT lets the loop go on after a hit, so a
    // single run reports all that leaked.
    for (const std::string& s : {kPassword, kPriv, kHy2Pw, kUuid, std::string("yAnz5TF")})
        EXPECT_EQ(text.find(s), std::string::npos) << what << ": " << text;
}

std::string joined(const std::vector<std::string>& steps) {
    std::string out;
    for (const auto& s : steps) out += s + "\n";
    return out;
}

}  // namespace

TEST(ExitSecrets, StoringProxyThenKeyFile) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    const Layout l = main_layout();
    // Planted directly so that the first proxy write has a key file to remove.
    spit(sys.fs(l.secret_identity()), key_file());

    ASSERT_TRUE(exit::write_proxy_secret(sys, l, "socks5://10.0.0.2:1080", std::nullopt, std::nullopt).ok());
    // Absent user and password appear as null, and the members keep the order url, user, pass.
    EXPECT_EQ(slurp(sys.fs(l.secret_proxy())), R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})");
    EXPECT_FALSE(sys.exists(l.secret_identity()));
    for (const auto& p : {l.state_dir(), exit::secrets_dir(l)}) {
        EXPECT_EQ(mode_of(sys.fs(p)), 0700u) << p;
        EXPECT_EQ(vorlo::testing::ledger_owner(sys.fs("/"), p), std::optional<std::string>("root:wheel")) << p;
    }
    EXPECT_EQ(mode_of(sys.fs(l.secret_proxy())), 0600u);
    EXPECT_EQ(vorlo::testing::ledger_owner(sys.fs("/"), l.secret_proxy()), std::optional<std::string>("root:wheel"));
    // take_steps also empties the list: the later comparison for the key file again expects
    // exactly one step.
    EXPECT_EQ(sys.take_steps(), std::vector<std::string>{"own proxy stored in the root-only secrets directory"});

    // This write finds no key file to delete, and must succeed all the same. The quote in the user
    // name shows that values are escaped, not pasted into the JSON.
    ASSERT_TRUE(exit::write_proxy_secret(sys, l, "http://bob:" + kPassword + "@10.0.0.2:3128", "al\"ice",
                                         kPassword).ok());
    EXPECT_EQ(slurp(sys.fs(l.secret_proxy())), "{\"url\":\"http://bob:" + kPassword +
                                                     "@10.0.0.2:3128\",\"user\":\"al\\\"ice\",\"pass\":\"" +
                                                     kPassword + "\"}");
    expect_no_secret(joined(sys.take_steps()), "proxy step");

    // The explicit length adds exactly three bytes, the last of them not valid UTF-8. Finding them
    // unchanged in the file shows that a key file is stored without being parsed or tidied.
    const std::string bytes = key_file() + std::string("\r\n\xff", 3);
    ASSERT_TRUE(exit::write_identity_secret(sys, l, bytes).ok());
    EXPECT_EQ(slurp(sys.fs(l.secret_identity())), bytes);
    EXPECT_FALSE(sys.exists(l.secret_proxy()));
    EXPECT_EQ(mode_of(sys.fs(l.secret_identity())), 0600u);
    EXPECT_EQ(vorlo::testing::ledger_owner(sys.fs("/"), l.secret_identity()), std::optional<std::string>("root:wheel"));
    const auto steps = sys.take_steps();
    EXPECT_EQ(steps, std::vector<std::string>{"key file stored in the root-only secrets directory"});

    // The user name cannot be written as JSON, so the call fails before the proxy file is written
    // and before the key file is removed. The stored exit has to survive a refused replacement.
    auto bad = exit::write_proxy_secret(sys, l, "socks5://10.0.0.2:1080", std::string("\xff"), std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, "PROXY_SECRET_WRITE_FAILED");
    EXPECT_TRUE(sys.exists(l.secret_identity()));
}

TEST(ExitSecrets, PlanNamesNoSecret) {
    TempDir root;
    // With true, Sys only plans: the calls succeed and report their steps, but the last check
    // finds no file. The steps are meant to be shown, so they are searched for secrets too.
    Sys plan = make_sys(root.path(), true);
    ASSERT_TRUE(exit::write_proxy_secret(plan, main_layout(), "http://bob:" + kPassword + "@10.0.0.2:3128", "bob",
                                         kPassword).ok());
    ASSERT_TRUE(exit::write_identity_secret(plan, main_layout(), key_file()).ok());
    const std::string steps = joined(plan.take_steps());
    EXPECT_NE(steps.find("own proxy stored in the root-only secrets directory"), std::string::npos) << steps;
    expect_no_secret(steps, "plan");
    EXPECT_FALSE(plan.exists(main_layout().secret_proxy()));
}

TEST(ExitSecrets, ProxySecretReading) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        // For a good case this is the exact URL, for a bad one the start of the message, because
        // JSON errors end in a byte position that the table leaves open.
        std::string url_or_message;
    };
    // The repeated key and the broken text both contain the password, so their errors would show
    // it if the parser quoted its input. Parsing does not judge the URL itself; that is left to
    // channel::parse when the exit is loaded.
    const Case cases[] = {
        {"any order, nulls", R"({"pass":null,"url":"socks5://h:1","user":null})", true, "socks5://h:1"},
        {"members missing, unknown key", R"({"url":"socks5://h:1","note":{"x":[1]}})", true, "socks5://h:1"},
        {"no url", R"({"user":"u"})", false, "missing member `url`"},
        {"url null", R"({"url":null})", false, "invalid type for member `url`: expected a string"},
        {"user a number", R"({"url":"u","user":3})", false,
         "invalid type for member `user`: expected a string or null"},
        {"repeated key", "{\"url\":\"a\",\"url\":\"http://x:" + kPassword + "@h:1\"}", false,
         "proxy.json is not valid JSON: duplicate_key at byte"},
        {"broken", "{\"url\":\"http://x:" + kPassword + "@h:1", false, "proxy.json is not valid JSON: malformed at byte"},
        {"array", "[]", false, "proxy.json is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = ProxySecret::parse(c.text);
        // ASSERT, because the branches below read either the value or the error, and the wrong one
        // must not be touched.
        ASSERT_EQ(r.ok(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r->url.expose(), c.url_or_message) << c.what;
        } else {
            // rfind with position 0 can only match at the start, so this is a prefix test.
            EXPECT_EQ(r.error().rfind(c.url_or_message, 0), 0u) << c.what << ": " << r.error();
            expect_no_secret(r.error(), c.what);
        }
    }
}

TEST(ExitSecrets, LoadExit) {
    // No receipt is written in this test, so load_exit falls back to this default port, and the
    // loop case has to aim at it.
    const std::uint16_t port = layout::default_port("main");
    struct Case {
        const char* what;
        std::optional<std::string> identity;  // "identity.conf"
        std::optional<std::string> proxy;     // "proxy.json"
        std::optional<std::string> recorded_name;
        CivilDate today;
        // "" nothing stored; "key:NAME", "proxy:NAME", "tunnel:NAME" loaded;
        // otherwise the error's display form.
        std::string want;
    };
    const std::string loop = "socks5://127.0.0.1:" + std::to_string(port);
    // The rows follow the order load_exit decides in: key file before proxy, WireGuard text before
    // identity text. The bytes that are not UTF-8 contain the WireGuard section names but must
    // still end as an Identity error. The expired case uses the same key file as the good one and
    // changes only the date, to 2027-01-01.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, kToday, ""},
        {"key file", key_file(), std::nullopt, std::nullopt, kToday, "key:U1"},
        {"both stored: identity wins", key_file(), R"({"url":"socks5://10.0.0.2:1080"})", std::nullopt, kToday,
         "key:U1"},
        {"WireGuard text with recorded name", kWgQuickText, std::nullopt, "office", kToday, "tunnel:office"},
        {"WireGuard text without name", kWgQuickText, std::nullopt, std::nullopt, kToday, "tunnel:WireGuard"},
        {"bytes not UTF-8", std::string("\xff\xfe[Interface]\n[Peer]\n"), std::nullopt, std::nullopt, kToday,
         "Identity(IdentityError { code: \"IDENTITY_"},
        {"expired key file", key_file(), std::nullopt, std::nullopt, CivilDate{2027, 1, 1},
         "Identity(IdentityError { code: \"IDENTITY_EXPIRED\" })"},
        {"proxy", std::nullopt, "{\"url\":\"http://10.0.0.2:3128\",\"user\":\"bob\",\"pass\":\"" + kPassword + "\"}",
         std::nullopt, kToday, "proxy:10.0.0.2:3128"},
        {"proxy with unknown key", std::nullopt, R"({"url":"socks5://10.0.0.2:1080","colour":"red"})", std::nullopt,
         kToday, "proxy:10.0.0.2:1080"},
        {"proxy without url", std::nullopt, R"({"user":"bob"})", std::nullopt, kToday,
         "Proxy(missing member `url`)"},
        {"proxy with repeated key", std::nullopt,
         "{\"url\":\"socks5://h:1\",\"pass\":\"" + kPassword + "\",\"pass\":\"" + kPassword + "\"}", std::nullopt,
         kToday, "Proxy(proxy.json is not valid JSON: duplicate_key at byte"},
        {"broken proxy JSON", std::nullopt, "{\"url\":\"http://bob:" + kPassword + "@h:1\"", std::nullopt, kToday,
         "Proxy(proxy.json is not valid JSON: malformed at byte"},
        {"share link", std::nullopt, R"({"url":"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.9:8388#Tokyo"})",
         std::nullopt, kToday, "tunnel:Tokyo"},
        {"proxy on the engine port", std::nullopt, "{\"url\":\"" + loop + "\"}", std::nullopt, kToday,
         "Proxy(PROXY_LOOPS_TO_VASTEL)"},
        {"bad proxy URL", std::nullopt, "{\"url\":\"ftp://bob:" + kPassword + "@h:1\"}", std::nullopt, kToday,
         "Proxy(PROXY_SCHEME_UNSUPPORTED)"},
    };
    for (const auto& c : cases) {
        TempDir root;
        Sys sys = make_sys(root.path(), false);
        const Layout l = main_layout();
        // The files are planted, not stored through the writers, because a writer would remove the
        // other file and the case with both could not arise.
        if (c.identity) spit(sys.fs(l.secret_identity()), *c.identity);
        if (c.proxy) spit(sys.fs(l.secret_proxy()), *c.proxy);
        auto r = exit::load_exit(sys, l, c.today, c.recorded_name);
        std::string got;
        // There are three outcomes: an error, success with nothing stored, which leaves `got`
        // empty, and a loaded exit. The last becomes its type and name, so one string comparison
        // covers them all.
        if (!r) {
            got = r.error().display();
            expect_no_secret(got, c.what);
        } else if (r->has_value()) {
            const LoadedExit& e = **r;
            got = std::holds_alternative<KeyFileExit>(e) ? "key:" : std::holds_alternative<UserProxy>(e) ? "proxy:" : "tunnel:";
            got += exit::exit_name(e);
        }
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.what << ": " << got;
        // Every string starts with the empty string, so the prefix test above would accept
        // anything when nothing is expected; this check closes that gap.
        if (c.want.empty()) {
            EXPECT_EQ(got, "") << c.what;
        }
    }
}

TEST(ExitSecrets, LoadExitUsesReceiptPortAndReadErrors) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    const Layout l = main_layout();
    Receipt receipt;
    receipt.id = "main";
    // Must differ from the default port, or the test could not tell which of the two load_exit
    // used.
    receipt.port = 40001;
    receipt.group = "vastel_0d6e4079";
    spit(sys.fs(l.receipt()), *receipt.to_json());
    // The host is given by name, so the loop check has to recognise localhost as well as
    // 127.0.0.1.
    spit(sys.fs(l.secret_proxy()), R"({"url":"http://localhost:40001"})");
    auto r = exit::load_exit(sys, l, kToday, std::nullopt);
    ASSERT_FALSE(r.ok());
    // The whole error is compared: the text is the bare code and does not repeat the URL.
    EXPECT_EQ(r.error(), (ExitLoadError{ExitLoadError::Kind::Proxy, "PROXY_LOOPS_TO_VASTEL"}));

    // The default port is free to use once the receipt names another one.
    spit(sys.fs(l.secret_proxy()),
         "{\"url\":\"http://localhost:" + std::to_string(layout::default_port("main")) + "\"}");
    EXPECT_TRUE(exit::load_exit(sys, l, kToday, std::nullopt).ok());

    // A secret that exists but cannot be read is an I/O error.
    std::filesystem::remove(sys.fs(l.secret_proxy()));
    // A directory in the key file's place fails the regular file test. With the proxy file gone
    // too, the load succeeds with nothing stored.
    std::filesystem::create_directories(sys.fs(l.secret_identity()));
    EXPECT_TRUE(exit::load_exit(sys, l, kToday, std::nullopt).ok()) << "a folder is no stored secret";
    // The directory has to go before a file of the same name can be planted.
    std::filesystem::remove(sys.fs(l.secret_identity()));
    spit(sys.fs(l.secret_identity()), key_file());
    ::chmod(sys.fs(l.secret_identity()).c_str(), 0);
    // Root can read a file with mode 0, so the refusal can only be provoked as another user. Error
    // 13 is EACCES, permission denied.
    if (::geteuid() != 0) {
        auto io = exit::load_exit(sys, l, kToday, std::nullopt);
        ASSERT_FALSE(io.ok());
        EXPECT_EQ(io.error().kind, ExitLoadError::Kind::Io);
        EXPECT_NE(io.error().display().find("(os error 13)"), std::string::npos) << io.error().display();
    }
}

TEST(ExitSecrets, TcpCarriers) {
    // The same address that tcp_row writes as its host; rows for another server are dropped.
    const Ipv4Addr server{{203, 0, 113, 7}};
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> ports;
    };
    const Case cases[] = {
        {"blank, comment, indented comment, two rows",
         "\n# " + tcp_row("1") + "\n  # " + tcp_row("2") + "\n" + tcp_row("8443") + "\n   \n  " + tcp_row("9443") + "\n",
         {"8443", "9443"}},
        {"CRLF line ends", tcp_row("8443") + "\r\n\r\n# x\r\n" + tcp_row("9443") + "\r\n", {"8443", "9443"}},
        {"bad row and other server dropped", "garbage\n" + tcp_row("8443") + "|x=1\n" +
             "host=203.0.113.8" + tcp_row("1").substr(std::string("host=203.0.113.7").size()) + "\n" + tcp_row("443"),
         {"443"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        TempDir root;
        Sys sys = make_sys(root.path(), false);
        spit(sys.fs(exit::tcp_carriers_file(main_layout())), c.text);
        std::vector<std::string> got;
        // Ports are compared as a list, so the order of the rows is checked along with their
        // number.
        for (const auto& t : exit::read_tcp_carriers(sys, main_layout(), server)) got.push_back(std::to_string(t.port));
        EXPECT_EQ(got, c.ports) << c.what;
    }
    // A missing file gives the same result as an empty one, not an error.
    TempDir none;
    Sys sys = make_sys(none.path(), false);
    EXPECT_TRUE(exit::read_tcp_carriers(sys, main_layout(), server).empty());
}

TEST(ExitSecrets, KeyFileLoadsWithCarriersAndRecord) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    const Layout l = main_layout();
    // The added line gives the key file a hysteria2 section, without which mode hy2 could not be
    // rendered below.
    spit(sys.fs(l.secret_identity()), key_file(hy2_line()));
    spit(sys.fs(exit::tcp_carriers_file(l)), tcp_row("8443") + "\n" + tcp_row("9443") + "\n");
    auto r = exit::load_exit(sys, l, kToday, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->has_value());
    const auto& key = std::get<KeyFileExit>(**r);
    ASSERT_EQ(key.carriers.size(), 2u);
    // The row order has to be kept, since render_candidate uses the first one.
    EXPECT_EQ(key.carriers[0].port, 8443);

    ExitRecord rec = exit::record_for(**r);
    EXPECT_EQ(rec.kind, ExitKind::Key);
    EXPECT_EQ(rec.name, std::optional<std::string>("U1"));
    EXPECT_EQ(rec.expires, std::optional<std::string>("2026-12"));
    EXPECT_EQ(rec.device, std::optional<std::string>("US1-VL-20261030-01"));
    EXPECT_EQ(rec.server, std::optional<std::string>("U1"));
    // A key file offers several modes, so its new record names none until a selection is made;
    // proxies and tunnels start with "proxy".
    EXPECT_EQ(rec.mode, std::nullopt);
    expect_no_secret(rec.serialize().dump(), "record");

    // The default rate reaches the hysteria2 renderer; a given one replaces it.
    auto hy2 = exit::render_candidate(**r, Mode(Mode::Kind::Hy2), std::nullopt, 40000, std::nullopt,
                                      SingBoxVersion::assumed());
    ASSERT_TRUE(hy2.ok()) << hy2.error();
    // No rate was given, so this is kDefaultHy2Mbps, filled in by render_candidate.
    EXPECT_NE(hy2->json.find("\"up_mbps\":10"), std::string::npos);
    auto hy2_25 = exit::render_candidate(**r, Mode(Mode::Kind::Hy2), std::nullopt, 40000, 25,
                                         SingBoxVersion::assumed());
    ASSERT_TRUE(hy2_25.ok()) << hy2_25.error();
    EXPECT_NE(hy2_25->json.find("\"up_mbps\":25"), std::string::npos);
    // The first carrier row serves the TCP modes.
    auto tcp = exit::render_candidate(**r, Mode(Mode::Kind::Tcp), std::nullopt, 40000, std::nullopt,
                                      SingBoxVersion::assumed());
    ASSERT_TRUE(tcp.ok()) << tcp.error();
    EXPECT_NE(tcp->json.find("8443"), std::string::npos);
    // The second carrier was loaded but must not appear in the config.
    EXPECT_EQ(tcp->json.find("9443"), std::string::npos);
}

TEST(ExitSecrets, RenderCandidate) {
    auto key = identity::parse_identity("identity.conf", key_file(), kToday);
    ASSERT_TRUE(key.ok()) << key.error();
    // Neither carriers nor a hysteria2 line: the TCP and hy2 cases below must be refused for this
    // key file, while mode system still works.
    const LoadedExit bare_key = KeyFileExit{*key, {}};
    auto p = proxy::parse_user_proxy("socks5://10.0.0.2:1080");
    ASSERT_TRUE(p.ok());
    const LoadedExit user_proxy = *p;
    auto wg = tunnel::parse_wg_quick("office.conf", kWgQuickText, std::nullopt);
    ASSERT_TRUE(wg.ok());
    const LoadedExit wg_tunnel = *wg;

    struct Case {
        const char* what;
        // Points at one of the three exits above, which outlive the table, so no case needs its
        // own copy.
        const LoadedExit* exit;
        Mode mode;
        std::string error;  // empty: rendered
    };
    // Proxies and tunnels render in mode proxy alone and are refused by render_candidate. The
    // refusals for the key file come from the renderer, yet a caller sees the same code for both.
    const Case cases[] = {
        {"proxy in mode proxy", &user_proxy, Mode(Mode::Kind::Proxy), ""},
        {"proxy in mode tcp", &user_proxy, Mode(Mode::Kind::Tcp), "RENDER_MODE_UNAVAILABLE"},
        {"tunnel in mode proxy", &wg_tunnel, Mode(Mode::Kind::Proxy), ""},
        {"tunnel in mode system", &wg_tunnel, Mode(Mode::Kind::System), "RENDER_MODE_UNAVAILABLE"},
        {"key file in mode system", &bare_key, Mode(Mode::Kind::System), ""},
        {"key file without carriers in mode tcp", &bare_key, Mode(Mode::Kind::Tcp), "RENDER_MODE_UNAVAILABLE"},
        {"key file without hysteria2 in mode hy2", &bare_key, Mode(Mode::Kind::Hy2), "RENDER_MODE_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        auto r = exit::render_candidate(*c.exit, c.mode, std::nullopt, 40000, std::nullopt, SingBoxVersion::assumed());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            // The engine port must show up in the config, as that is where the engine will listen.
            EXPECT_NE(r->json.find("40000"), std::string::npos) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
    // The renderer's own refusals come back unchanged.
    auto low = exit::render_candidate(user_proxy, Mode(Mode::Kind::Proxy), std::nullopt, 80, std::nullopt,
                                      SingBoxVersion::assumed());
    // The mode is valid here, so the refusal concerns port 80 alone and reaches the caller with
    // its code intact.
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error(), "RENDER_PORT_INVALID");
}

TEST(ExitSecrets, ParseChannel) {
    // Stands for the engine's own port; the looped link below uses the same number on 127.0.0.1.
    const std::uint16_t port = 40000;
    auto link = channel::parse("ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.9:8388#Tokyo", std::nullopt,
                               std::nullopt, port);
    ASSERT_TRUE(link.ok()) << link.error();
    // The scheme decides the type: a share link becomes a Tunnel, while the http URL below becomes
    // a UserProxy.
    EXPECT_TRUE(std::holds_alternative<Tunnel>(*link));
    auto prox = channel::parse("http://10.0.0.2:3128", "bob", kPassword, port);
    ASSERT_TRUE(prox.ok()) << prox.error();
    const auto& up = std::get<UserProxy>(*prox);
    // The login was passed beside the URL, not inside it, and has to arrive in the parsed proxy.
    EXPECT_EQ(up.user, std::optional<std::string>("bob"));
    ASSERT_TRUE(up.password.has_value());
    EXPECT_EQ(up.password->expose(), kPassword);
    auto looped =
        channel::parse("ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@127.0.0.1:40000", std::nullopt, std::nullopt, port);
    ASSERT_FALSE(looped.ok());
    // A tunnel aimed at the engine has its own code, different from the PROXY_LOOPS_TO_VASTEL that
    // a plain proxy gets.
    EXPECT_EQ(looped.error(), "TUNNEL_LOOPS_TO_VASTEL");
    auto bad = channel::parse("nonsense", std::nullopt, std::nullopt, port);
    ASSERT_FALSE(bad.ok());
    // Text that is no share link is judged as a proxy URL, so the error is the proxy parser's.
    EXPECT_EQ(bad.error(), "PROXY_URL_INVALID");
}

TEST(ExitSecrets, ReadKeyFile) {
    TempDir root;
    Sys fixture = make_sys(root.path(), false);
    auto rel = exit::read_key_file(fixture, "keys/me.conf");
    ASSERT_FALSE(rel.ok());
    // The path is refused before any read, so no such file has to exist. It is handed back in the
    // error for the user to recognise.
    EXPECT_EQ(rel.error(), Fail("USER_FILE_PATH_RELATIVE", "keys/me.conf"));

    // fixture.fs places the file under the temporary root, while read_key_file is given the path
    // as the user would write it.
    spit(fixture.fs("/Users/alice/Downloads/me.conf"), key_file());
    auto fx = exit::read_key_file(fixture, "/Users/alice/Downloads/me.conf");
    ASSERT_TRUE(fx.ok()) << fx.error().display();
    EXPECT_EQ(fx->expose(), key_file());

    // 65537 bytes is one more than 64 KiB. The file is refused as a whole, not cut to the limit.
    spit(fixture.fs("/Users/alice/big.conf"), std::string(65537, 'a'));
    EXPECT_FALSE(exit::read_key_file(fixture, "/Users/alice/big.conf").ok());

    // Owners are checked on the machine itself: root's and the user's files
    // are read, another user's refused.
    if (::geteuid() != 0) GTEST_SKIP() << "owner checks need root";
    TempDir real;
    // Without a root, Sys works on the real file system, where ownership is enforced. The user it
    // is given has uid 501, so 501 passes below and 502 stands for somebody else.
    Sys sys = make_sys(std::nullopt, false, vorlo::testing::sys_user(real.str()));
    const auto path = real / "me.conf";
    spit(path, key_file());
    struct Case {
        uid_t uid;
        bool ok;
    };
    for (const Case c : {Case{0, true}, Case{501, true}, Case{502, false}}) {
        // Only the owner changes between cases; path and contents stay the same, so the owner
        // alone decides the result.
        ASSERT_EQ(::chown(path.c_str(), c.uid, 0), 0);
        auto r = exit::read_key_file(sys, path);
        EXPECT_EQ(r.ok(), c.ok) << "uid " << c.uid;
        // The refused file holds a real key file's text, and the message about it must not quote
        // any of it.
        if (!c.ok) expect_no_secret(r.error().display(), "owner refusal");
    }
}
