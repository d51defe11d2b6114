// The exit commands the app answers itself: an exit checked, then sent to
// the daemon or staged; key files imported and found; the reconnect.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "engine/render_tunnel.hpp"
#include "exit/tunnel.hpp"
#include "texts/translate.hpp"
#include "backend_fixture.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/key_files.hpp"
#include "testing/pasted.hpp"
#include "testing/peers.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// The test key file expires in 2026-12. The first time lies before that and the second after it,
// which is all that separates the accepted key from the expired one.
constexpr std::int64_t kJune2026 = 1780272000;    // 2026-06-01T00:00:00Z
constexpr std::int64_t kJanuary2027 = 1800000000;  // 2027-01-15

// A started backend with its own folder, a fixed clock and recording hooks. Members are destroyed
// in reverse order, so this reference to the backend goes before the hooks, the folder and the
// time zone it runs with.
struct ExitRig {
    // Declared first so that the time zone is set before the backend exists; dates then come out
    // the same on every machine.
    testing::ScopedEnv tz{"TZ", "UTC"};
    testing::BackendRig rig;
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    std::shared_ptr<RealBackend> b;

    // Without a probe target the config keeps none; tests that expect a proxy to be tried with
    // success pass a local server.
    explicit ExitRig(std::int64_t now = kJune2026, std::optional<BackendConfig::ProbeTarget> target = std::nullopt) {
        BackendConfig config = rig.config();
        config.probe_target = std::move(target);
        // `now` is captured by value, because the clock is called long after this constructor has
        // returned.
        b = RealBackend::create(std::move(config), BackendSeams{.unix_now = [now] { return now; }});
        b->start(hooks);
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : hooks->events()) out.push_back(e.event);
        return out;
    }
    // The payloads of the "progress" events alone, in the order they were emitted.
    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& e : hooks->events())
            if (e.event == "progress") out.push_back(e.payload);
        return out;
    }
    // The lock lasts until the end of this expression, so the caller gets a copy and holds
    // nothing.
    std::optional<StagedExit> staged() { return b->lock_state()->staged_exit; }
    // Answers keep their documented key order, and the comparisons see it.
    ordered_json call(const std::string& cmd, const json& args) {
        auto got = b->call(cmd, args);
        EXPECT_TRUE(got) << got.error().dump();
        // A failed call has already been recorded above; the empty value lets the test go on to
        // its own comparison without reading a missing result.
        return got ? *got : ordered_json();
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        testing::spit(rig.dir / "keys" / name, bytes);
        return rig.dir / "keys" / name;
    }
};

// Refuses the subscription, so the subscriber adds no events of its own,
// and answers every other request with `answer`.
testing::FakeScript answering(std::function<std::vector<FakeStep>(const FakeRequest&)> answer) {
    // The script keeps its own copy of `answer`, since the daemon calls it after this function has
    // returned.
    return [answer](const FakeRequest& r) {
        if (r.request.cmd == "subscribe")
            return std::vector{FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NO"}))};
        return answer(r);
    };
}
FakeStep daemon_error(const FakeRequest& r, ErrorCode code, const char* detail) {
    return FakeStep::answer(Response::failure(r.request.id, RpcError{code, detail}));
}
// Leaves out the "subscribe" requests, which the fake daemon records along with the others.
std::vector<FakeRequest> sent(FakeDaemon& d, const std::string& cmd) {
    std::vector<FakeRequest> out;
    for (auto& r : d.requests())
        if (r.request.cmd == cmd) out.push_back(r);
    return out;
}

// No "tried" field here: that one appears, as false, only where an exit was staged without being
// tested.
const ordered_json kStaged = {{"ok", true}, {"error_code", nullptr}};
// A refused address: the one class, with the parser's code that names why.
ordered_json url_invalid(const char* reader_code) {
    return {{"ok", false}, {"error_code", "PROXY_URL_INVALID"}, {"detail", reader_code}};
}

// Without a daemon a user proxy is asked for a tunnel to the stand-in
// internet before it is staged: real peers, so a wrong password and a port
// nobody listens on are refused as the daemon would refuse them. A share
// link is staged untried.
TEST(SetProxy, WithoutADaemonTheExitIsTriedThenStagedAndShown) {
    // One local web server plays the internet, one proxy takes anyone, and two ask for bob's
    // password, one per protocol. Each outcome then comes from a real exchange.
    testing::HttpServer internet;
    testing::Microsocks open_socks(testing::free_port());
    testing::Microsocks socks(testing::free_port(), "bob", "s3cret");
    testing::Tinyproxy http(testing::free_port(), "bob", "s3cret");
    ASSERT_TRUE(open_socks.ready() && socks.ready() && http.ready());
    // A port that was free a moment ago and that nothing here listens on, so a connection to it is
    // refused.
    const std::string dead = "socks5://127.0.0.1:" + std::to_string(testing::free_port());
    const std::string open_url = "socks5://127.0.0.1:" + std::to_string(open_socks.port());
    const std::string socks_url = "socks5://127.0.0.1:" + std::to_string(socks.port());
    const std::string http_url = "http://127.0.0.1:" + std::to_string(http.port());
    const ordered_json untried = {{"ok", true}, {"error_code", nullptr}, {"tried", false}};
    const ordered_json rejected = {{"ok", false}, {"error_code", "PROXY_AUTH_REJECTED"}};
    const ordered_json unreachable = {{"ok", false}, {"error_code", "PROXY_UNREACHABLE"}};
    // `staged` is what must be kept afterwards; nullopt marks a refusal. StagedProxyExit is
    // written as user, password, address and shown name.
    struct Case {
        json args;
        ordered_json want;
        std::optional<StagedProxyExit> staged;
    };
    const Case cases[] = {
        {{{"url", open_url}}, kStaged, StagedProxyExit{std::nullopt, std::nullopt, open_url, "127.0.0.1"}},
        {{{"url", socks_url}, {"user", "bob"}, {"pass", "s3cret"}}, kStaged,
         StagedProxyExit{"bob", "s3cret", socks_url, "127.0.0.1"}},
        {{{"url", http_url}, {"user", "bob"}, {"pass", "s3cret"}}, kStaged,
         StagedProxyExit{"bob", "s3cret", http_url, "127.0.0.1"}},
        // Empty and non-text credentials count as none.
        {{{"url", open_url}, {"user", ""}, {"pass", 7}}, kStaged,
         StagedProxyExit{std::nullopt, std::nullopt, open_url, "127.0.0.1"}},
        {{{"url", socks_url}, {"user", "bob"}, {"pass", "wrong"}}, rejected, std::nullopt},
        {{{"url", http_url}, {"user", "bob"}, {"pass", "wrong"}}, rejected, std::nullopt},
        {{{"url", socks_url}}, rejected, std::nullopt},
        {{{"url", dead}, {"user", "bob"}, {"pass", "s3cret"}}, unreachable, std::nullopt},
        // Links carry their own credentials; the fields are not used.
        {{{"url", "TROJAN://pw@host.com:443#office"}, {"user", "ignored"}}, untried,
         StagedProxyExit{"ignored", std::nullopt, "TROJAN://pw@host.com:443#office", "office"}},
        {{{"url", "trojan://pw@host.com:443"}}, untried,
         StagedProxyExit{std::nullopt, std::nullopt, "trojan://pw@host.com:443", "host.com:443"}},
        {{{"url", "ftp://x"}}, url_invalid("PROXY_SCHEME_UNSUPPORTED"), std::nullopt},
        {{{"url", "vless://broken"}}, url_invalid("TUNNEL_URL_INVALID"), std::nullopt},
        // What the parser can name reaches the interface, which words it.
        {{{"url", "hy2://pw@hy.example.com?pinSHA256=" + std::string(64, 'a')}}, url_invalid("TUNNEL_PIN_UNSUPPORTED"),
         std::nullopt},
        {{{"url", "trojan://pw@127.0.0.1:443?security=none"}}, url_invalid("TUNNEL_TLS_INSECURE"), std::nullopt},
        {{{"url", "hysteria://hy.example.com:443?auth=pw"}}, url_invalid("TUNNEL_HYSTERIA_UNSUPPORTED"), std::nullopt},
        {{{"url", 5}}, url_invalid("PROXY_URL_INVALID"), std::nullopt},
        {json::object(), url_invalid("PROXY_URL_INVALID"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // A new backend for each case, so an exit staged by one can't make a later refusal look
        // accepted.
        ExitRig r(kJune2026, BackendConfig::ProbeTarget{"127.0.0.1", internet.port()});
        EXPECT_EQ(r.call("exit.set_proxy", c.args), c.want);
        // A refusal has to leave no trace: nothing staged, and no event that would make the
        // interface redraw.
        if (!c.staged) {
            EXPECT_FALSE(r.staged());
            EXPECT_TRUE(r.hooks->events().empty());
            continue;
        }
        EXPECT_EQ(r.staged(), StagedExit(*c.staged));
        const auto events = r.hooks->events();
        // Exactly one event, so staging isn't announced twice.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "state:changed");
        EXPECT_EQ(events[0].payload["exit"]["kind"], "proxy");
        EXPECT_EQ(events[0].payload["exit"]["name"], c.staged->name);
        EXPECT_EQ(events[0].payload["daemon"]["running"], false);
        // The same name has to come from the state when asked for, not only from the event.
        EXPECT_EQ(r.b->state()["exit"]["name"], c.staged->name);
    }
}

// What people paste that is not one link is named by what it holds, and a
// byte-order mark before a link is skipped, as the daemon's reader does.
TEST(SetProxy, PastedTextsAreNamedForWhatTheyHold) {
    // One backend takes all the texts, so an accepted one stays staged while later ones are
    // refused. That is why the refused branch checks the answer and not what is staged.
    ExitRig r;
    for (const auto& c : testing::pasted_texts()) {
        SCOPED_TRACE(c.what);
        const ordered_json answer = r.call("exit.set_proxy", {{"url", c.text}});
        // A null detail marks a text that is accepted; it is staged untried like any other link.
        if (!c.detail) {
            EXPECT_EQ(answer, (ordered_json{{"ok", true}, {"error_code", nullptr}, {"tried", false}}));
            ASSERT_TRUE(r.staged());
            EXPECT_EQ(std::get<StagedProxyExit>(*r.staged()).name, "Tokyo");
            continue;
        }
        EXPECT_EQ(answer, url_invalid(c.detail));
        // The parser's code doubles as the key of its message: "err." followed by the code.
        const std::string key = std::string("err.") + c.detail;
        // Only a telling part of each message is compared, so the wording around it may change.
        EXPECT_NE(copy::translate("zh-CN", key).find(c.zh), std::string::npos) << copy::translate("zh-CN", key);
        EXPECT_NE(copy::translate("en", key).find(c.en), std::string::npos) << copy::translate("en", key);
    }
}

TEST(SetProxy, ReplacesAStagedKey) {
    testing::HttpServer internet;
    testing::Microsocks socks(testing::free_port());
    ASSERT_TRUE(socks.ready());
    ExitRig r(kJune2026, BackendConfig::ProbeTarget{"127.0.0.1", internet.port()});
    // Put in place directly, without an import. The fields are expiry, path, content and name.
    r.b->lock_state()->staged_exit = StagedKeyExit{"2026-12", "/k.conf", "text", "U1"};
    // The proxy is alive and lets anyone in, so it passes the trial and takes the place of the
    // key.
    EXPECT_EQ(r.call("exit.set_proxy", {{"url", "socks5://127.0.0.1:" + std::to_string(socks.port())}}), kStaged);
    ASSERT_TRUE(r.staged());
    EXPECT_TRUE(std::holds_alternative<StagedProxyExit>(*r.staged()));
}

// With a daemon answering, its verdict decides. Only "not installed" sends the backend back to
// trying and staging the exit itself.
TEST(SetProxy, WithADaemon) {
    struct Case {
        const char* what;
        std::function<std::vector<FakeStep>(const FakeRequest&)> answer;
        ordered_json want;
        std::optional<bool> staged_proxy;  // what is staged after: none, the earlier key (false), the proxy
        // An answer from the daemon is followed by one state event whether it accepted or not; the
        // cases that end in an error or a closed connection have none.
        std::size_t state_events;
    };
    // The extra "from" field shows that the daemon's answer is passed on and not rebuilt by the
    // backend.
    const json took = {{"ok", true}, {"error_code", nullptr}, {"from", "daemon"}};
    const Case cases[] = {
        {"taken", [&](const FakeRequest& q) { return std::vector{FakeDaemon::ok(q, took)}; }, took, std::nullopt, 1},
        {"not accepted", [](const FakeRequest& q) { return std::vector{FakeDaemon::ok(q, {{"ok", false}})}; },
         ordered_json{{"ok", false}}, false, 1},
        {"refused peer",
         [](const FakeRequest& q) { return std::vector{daemon_error(q, ErrorCode::PermissionDenied, "PEER_REFUSED")}; },
         {{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "PEER_REFUSED"}}, false, 0},
        // Staged only once the proxy answered; nobody listens on its port.
        {"not installed",
         [](const FakeRequest& q) { return std::vector{daemon_error(q, ErrorCode::PermissionDenied, "NOT_INSTALLED")}; },
         {{"ok", false}, {"error_code", "PROXY_UNREACHABLE"}}, false, 0},
        {"gone mid-answer", [](const FakeRequest&) { return std::vector{FakeStep::close()}; },
         {{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "IO:CLOSED"}}, false, 0},
    };
    // Nobody listens here, which matters only in the "not installed" case: the backend's own trial
    // fails with PROXY_UNREACHABLE and the earlier key stays staged.
    const std::string dead = "socks5://127.0.0.1:" + std::to_string(testing::free_port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExitRig r;
        // Listens on this backend's own socket and is declared after the rig, so it stops before
        // the rig's folder goes.
        FakeDaemon d(r.rig.socket(), answering(c.answer));
        // A key staged earlier goes once the daemon has taken this exit.
        r.b->lock_state()->staged_exit = StagedKeyExit{"2026-12", "/k.conf", "text", "U1"};
        // Empty credentials are passed on purpose: the request checked below must carry them as
        // null.
        EXPECT_EQ(r.call("exit.set_proxy", {{"url", dead}, {"user", ""}, {"pass", ""}}), c.want);
        const auto staged = r.staged();
        // Compared first for presence; which of the two kinds is staged only matters when there is
        // one.
        EXPECT_EQ(staged.has_value(), c.staged_proxy.has_value());
        if (staged && c.staged_proxy) {
            EXPECT_EQ(std::holds_alternative<StagedProxyExit>(*staged), *c.staged_proxy);
        }
        std::size_t states = 0;
        for (const auto& name : r.event_names()) states += name == "state:changed";
        EXPECT_EQ(states, c.state_events);
        auto requests = sent(d, "exit.set_proxy");
        // At least one request is asked for, not exactly one, and the first is compared. The
        // "lang" in it is added by the backend, as the test never passes it.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].request.args,
                  (json{{"url", dead}, {"user", nullptr}, {"pass", nullptr}, {"lang", "zh-CN"}}));
    }
}

TEST(ImportKey, Answers) {
    struct Case {
        const char* what;
        std::function<fs::path(ExitRig&)> make;  // the path imported; empty: {"path": ""}
        std::int64_t now;
        ordered_json want;
        std::optional<std::pair<std::string, std::optional<std::string>>> staged;  // name, expiry
    };
    // Returns a maker and not a path, because the file has to be written in the folder of a
    // backend that doesn't exist yet.
    auto key = [](const char* name, std::string bytes) {
        return [name, bytes](ExitRig& r) { return r.file(name, bytes); };
    };
    // Name and expiry are present as null in a refusal, followed by the reader's code.
    auto failure = [](const char* code, const char* reader_code) {
        return ordered_json{
            {"ok", false}, {"error_code", code}, {"name", nullptr}, {"expires", nullptr}, {"detail", reader_code}};
    };
    const std::string wg = "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n\n"
                           "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                           "Endpoint = vpn.example.com:51820\n";
    // Fills a valid key file up to `size` with line ends, so only its length can decide. `size`
    // must not be below the file's own length, since the subtraction is unsigned.
    auto padded = [](std::size_t size) {
        std::string t = testing::key_file();
        return t.append(size - t.size(), '\n');
    };
    // Staged without a daemon: only the engine can try a key file.
    const ordered_json u1 = {{"ok", true}, {"name", "U1"}, {"expires", "2026-12"}, {"error_code", nullptr},
                             {"tried", false}};
    // Most cases use the same valid bytes and differ only in name, clock, length or kind of file.
    // The name ending in -01 is accepted while -02 is a device mismatch, and 65536 bytes pass
    // where 65537 do not.
    const Case cases[] = {
        {"a key file", key("US1-VL-20261030-01.conf", testing::key_file()), kJune2026, u1,
         std::pair{std::string("U1"), std::optional<std::string>("2026-12")}},
        {"expired", key("old.conf", testing::key_file()), kJanuary2027, failure("KEY_EXPIRED", "IDENTITY_EXPIRED"),
         std::nullopt},
        {"renamed", key("US1-VL-20261030-02.conf", testing::key_file()), kJune2026,
         failure("KEY_NAME_INVALID", "IDENTITY_DEVICE_MISMATCH"), std::nullopt},
        {"encrypted", key("k.conf.enc", testing::key_file()), kJune2026,
         failure("KEY_NAME_INVALID", "IDENTITY_ENCRYPTED_UNSUPPORTED"), std::nullopt},
        {"missing", [](ExitRig& r) { return r.rig.dir / "nothing.conf"; }, kJune2026,
         failure("KEY_NAME_INVALID", "IDENTITY_FILE_NAME_INVALID"), std::nullopt},
        {"a link to a valid file",
         [](ExitRig& r) {
             // The target is a valid key file, so the refusal can only come from the path being a
             // symbolic link.
             const auto target = r.file("target.conf", testing::key_file());
             fs::create_symlink(target, r.rig.dir / "link.conf");
             return r.rig.dir / "link.conf";
         },
         kJune2026, failure("KEY_INVALID_SIGNATURE", "IDENTITY_FORMAT_INVALID"), std::nullopt},
        {"one byte over the limit", key("big.conf", padded(65537)), kJune2026,
         failure("KEY_INVALID_SIGNATURE", "IDENTITY_FORMAT_INVALID"), std::nullopt},
        {"exactly the limit", key("full.conf", padded(65536)), kJune2026, u1,
         std::pair{std::string("U1"), std::optional<std::string>("2026-12")}},
        {"plain WireGuard", key("Home.VPN.conf", wg), kJune2026,
         ordered_json{{"ok", true}, {"name", "Home.VPN"}, {"expires", nullptr}, {"error_code", nullptr}, {"tried", false}},
         std::pair{std::string("Home.VPN"), std::optional<std::string>()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExitRig r(c.now);
        // Made before the call, as the path goes into the request and is compared with the staged
        // one later.
        const fs::path path = c.make(r);
        EXPECT_EQ(r.call("exit.import_key", {{"path", path.string()}}), c.want);
        const auto progress = r.progress();
        // Two steps whatever the outcome: 10 with a text at the start and 100 with an empty one at
        // the end, so a refused import doesn't leave the progress standing.
        ASSERT_EQ(progress.size(), 2u);
        EXPECT_EQ(progress[0], (json{{"op", "exit.import_key"}, {"percent", 10}, {"text", "正在检查文件…"}}));
        EXPECT_EQ(progress[1], (json{{"op", "exit.import_key"}, {"percent", 100}, {"text", ""}}));
        const auto names = r.event_names();
        // The state changes only if something was staged.
        EXPECT_EQ(std::count(names.begin(), names.end(), "state:changed"), c.staged ? 1 : 0);
        if (!c.staged) {
            EXPECT_FALSE(r.staged());
            continue;
        }
        // The staged exit holds the file's bytes as well as its path, so delivering it later
        // doesn't depend on the file still being there.
        EXPECT_EQ(r.staged(),
                  StagedExit(StagedKeyExit{c.staged->second, path.string(), testing::slurp(path), c.staged->first}));
        EXPECT_EQ(r.b->state()["exit"]["kind"], "key");
        EXPECT_EQ(r.b->state()["exit"]["name"], c.staged->first);
    }
}

// WireGuard files as providers and servers write them, through the import:
// an accepted one as the engine is given it (wg-quick adds Address and
// AllowedIPs lines up, a comment ends a header line, "off" is no keepalive),
// a refused one with the reader's code and the text that names it.
TEST(ImportKey, WireGuardFilesAsWgQuickReadsThem) {
    // The same two keys serve the accepted files, so those differ only in the lines under test.
    const std::string priv = "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n";
    const std::string pub = "PublicKey = bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=\n";
    // Address and AllowedIPs stand on two lines each, one per address family; both lines must
    // survive into the rendered lists.
    const std::string warp = "[Interface]\n" + priv +
                             "Address = 172.16.0.2/32\nAddress = 2606:4700:110:8a36:df92:102a:9602:fa18/128\n"
                             "DNS = 1.1.1.1\nMTU = 1280\n\n[Peer]\n" + pub +
                             "AllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0\nEndpoint = engage.cloudflareclient.com:2408\n";
    const std::string server_made = "[Interface] # this laptop\n" + priv + "Address = 10.8.0.2/24\n\n[Peer] # the server\n" +
                                    pub + "Endpoint = 203.0.113.7:51820 # home\nPersistentKeepalive = off\n";
    // wg-quick(8): DNS "may be specified multiple times", servers and search
    // domains alike.
    const std::string split_dns = "[Interface]\n" + priv + "Address = 10.200.100.8/24\nDNS = corp.example.com\n"
                                  "DNS = 10.200.100.1\n\n[Peer]\n" + pub + "Endpoint = 203.0.113.7:51820\n";
    struct Case {
        const char* what;
        std::string text;
        nlohmann::json endpoint;  // the rendered WireGuard endpoint's fields; null when refused
        const char* detail;       // the reader's code when refused
        const char* zh;           // a part of the refusal's text in each language
        const char* en;
        // Left null where a case doesn't check DNS.
        const char* dns = nullptr;  // the rendered tunnel's DNS server
    };
    // The keepalive has three forms: the first file has no such line and renders as 25, "off"
    // renders as 0, and the third case leaves the field unchecked. In the split DNS file
    // corp.example.com is a search domain, so the server expected is the one on the second line.
    const Case cases[] = {
        {"WARP profile, one line per family", warp,
         {{"address", {"172.16.0.2/32", "2606:4700:110:8a36:df92:102a:9602:fa18/128"}},
          {"peer", {{"address", "engage.cloudflareclient.com"}, {"port", 2408}, {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                    {"persistent_keepalive_interval", 25}}}},
         nullptr, nullptr, nullptr, "1.1.1.1"},
        {"server-made, comments after headers, keepalive off", server_made,
         {{"address", {"10.8.0.2/24"}},
          {"peer", {{"address", "203.0.113.7"}, {"port", 51820}, {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                    {"persistent_keepalive_interval", 0}}}},
         nullptr, nullptr, nullptr},
        {"a search domain, then the server on a second DNS line", split_dns,
         {{"address", {"10.200.100.8/24"}},
          {"peer", {{"address", "203.0.113.7"}, {"port", 51820}, {"allowed_ips", {"0.0.0.0/0", "::/0"}}}}},
         nullptr, nullptr, nullptr, "10.200.100.1"},
        {"two peers", warp + "\n[Peer]\n" + pub + "Endpoint = b.example.com:51820\n", nullptr, "TUNNEL_WG_PEERS",
         "不止一个 [Peer]", "more than one [Peer]"},
        {"a short key", "[Interface]\n" + priv + "Address = 10.8.0.2\n[Peer]\nPublicKey = bmXOC+F1FxEMF9dyiK2H5=\n"
                        "Endpoint = b.example.com:51820\n",
         nullptr, "TUNNEL_WG_KEY_INVALID", "PublicKey", "PublicKey"},
        {"no endpoint", "[Interface]\n" + priv + "Address = 10.8.0.2\n[Peer]\n" + pub, nullptr,
         "TUNNEL_WG_ENDPOINT_MISSING", "Endpoint", "Endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExitRig r;
        // The name is the same in every case, and "Office.conf" gives the shown name "Office".
        const fs::path path = r.file("Office.conf", c.text);
        const ordered_json answer = r.call("exit.import_key", {{"path", path.string()}});
        // A code here marks a refused file. The answer has the general class in "error_code" and
        // the reader's own code in "detail".
        if (c.detail) {
            EXPECT_EQ(answer, (ordered_json{{"ok", false}, {"error_code", "KEY_INVALID_SIGNATURE"}, {"name", nullptr},
                                            {"expires", nullptr}, {"detail", c.detail}}));
            EXPECT_FALSE(r.staged());
            const std::string key = std::string("err.") + c.detail;
            EXPECT_NE(copy::translate("zh-CN", key).find(c.zh), std::string::npos) << copy::translate("zh-CN", key);
            EXPECT_NE(copy::translate("en", key).find(c.en), std::string::npos) << copy::translate("en", key);
            continue;
        }
        // Kept for the install: only the engine can try it.
        EXPECT_EQ(answer, (ordered_json{{"ok", true}, {"name", "Office"}, {"expires", nullptr}, {"error_code", nullptr},
                                        {"tried", false}}));
        // Stops here if nothing is staged, because the next step reads the optional.
        ASSERT_TRUE(r.staged());
        // The staged file as the engine is given it.
        auto tunnel = tunnel::parse_wg_quick("Office.conf", std::get<StagedKeyExit>(*r.staged()).content, std::nullopt);
        ASSERT_TRUE(tunnel.ok()) << tunnel.error();
        // Only the version and the port are chosen; the other parameters keep their defaults.
        RenderParams params;
        params.version = {1, 13};
        params.port = 47123;
        auto rendered = render::render_tunnel(*tunnel, params);
        ASSERT_TRUE(rendered.ok()) << rendered.error();
        const auto doc = json::parse(rendered->json);
        // Points into `doc`, which is const and lives to the end of the loop body.
        const json* wg = nullptr;
        // Both lists are searched, so the check holds wherever the renderer puts the WireGuard
        // entry.
        for (const char* list : {"endpoints", "outbounds"})
            if (doc.contains(list))
                for (const auto& o : doc.at(list))
                    if (o.value("type", "") == "wireguard") wg = &o;
        ASSERT_TRUE(wg) << rendered->json;
        // Compares the whole list, so a lost, added or reordered address fails.
        EXPECT_EQ(wg->at("address"), c.endpoint.at("address"));
        // Only the fields a case lists are compared. One missing from the rendered peer reads as
        // null and fails against its expected value.
        for (const auto& [field, value] : c.endpoint.at("peer").items())
            EXPECT_EQ(wg->at("peers").at(0).value(field, json()), value) << field;
        if (c.dns) {
            // The first server in the rendered list; the left side is a std::string, so the texts
            // are compared and not the pointers.
            EXPECT_EQ(doc.at("dns").at("servers").at(0).value("server", ""), c.dns) << rendered->json;
        }
    }
}

TEST(ImportKey, AnEmptyPathAnswersAtOnce) {
    // A missing path, an empty one and one that isn't text are treated alike.
    for (const json& args : {json::object(), json{{"path", ""}}, json{{"path", 3}}}) {
        ExitRig r;
        // Unlike a refusal by the reader, this answer has no "detail", since no file was looked
        // at.
        EXPECT_EQ(r.call("exit.import_key", args),
                  (ordered_json{{"ok", false}, {"error_code", "KEY_NAME_INVALID"}, {"name", nullptr}, {"expires", nullptr}}));
        // Not even progress is shown, which separates this from the import of a file that turns
        // out to be missing.
        EXPECT_TRUE(r.hooks->events().empty());
    }
}

TEST(ImportKey, ASecondFileReplacesTheFirst) {
    ExitRig r;
    // The "# Name" line sets the shown name, so the two files can be told apart after the import.
    r.call("exit.import_key", {{"path", r.file("a.conf", testing::key_file("# Name = First\n")).string()}});
    r.call("exit.import_key", {{"path", r.file("b.conf", testing::key_file("# Name = Second\n")).string()}});
    ASSERT_TRUE(r.staged());
    // There is room for one staged exit, and the later import wins without a question.
    EXPECT_EQ(std::get<StagedKeyExit>(*r.staged()).name, "Second");
}

// The daemon's answer decides here too, but a key file can't be tried by the backend, so "not
// installed" stages it with "tried" false where the proxy test ends in a trial.
TEST(ImportKey, WithADaemon) {
    struct Case {
        const char* what;
        std::function<std::vector<FakeStep>(const FakeRequest&)> answer;
        ordered_json want;
        bool staged;
    };
    // The same fields as a local import except "tried", which is absent because the daemon took
    // the key.
    const json took = {{"ok", true}, {"name", "U1"}, {"expires", "2026-12"}, {"error_code", nullptr}};
    // Failures from the daemon are given in the import's own form, with null name and expiry. The
    // detail it sent, "BAD" in the refused case, is not in the answer.
    const Case cases[] = {
        {"taken", [&](const FakeRequest& q) { return std::vector{FakeDaemon::ok(q, took)}; }, took, false},
        {"not installed",
         [](const FakeRequest& q) { return std::vector{daemon_error(q, ErrorCode::PermissionDenied, "NOT_INSTALLED")}; },
         ordered_json{{"ok", true}, {"name", "U1"}, {"expires", "2026-12"}, {"error_code", nullptr}, {"tried", false}},
         true},
        {"refused",
         [](const FakeRequest& q) { return std::vector{daemon_error(q, ErrorCode::KeyInvalidSignature, "BAD")}; },
         ordered_json{{"ok", false}, {"error_code", "KEY_INVALID_SIGNATURE"}, {"name", nullptr}, {"expires", nullptr}},
         false},
        {"gone", [](const FakeRequest&) { return std::vector{FakeStep::close()}; },
         ordered_json{{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"name", nullptr}, {"expires", nullptr}}, false},
    };
    const std::string dead = "socks5://127.0.0.1:" + std::to_string(testing::free_port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExitRig r;
        FakeDaemon d(r.rig.socket(), answering(c.answer));
        const auto path = r.file("k.conf", testing::key_file());
        EXPECT_EQ(r.call("exit.import_key", {{"path", path.string()}}), c.want);
        // Only "not installed" keeps the key for later; a key the daemon refused or may never have
        // received is not staged.
        EXPECT_EQ(r.staged().has_value(), c.staged);
        const auto names = r.event_names();
        // One state event in every case, failures included, unlike exit.set_proxy, which has none
        // after an error.
        EXPECT_EQ(std::count(names.begin(), names.end(), "state:changed"), 1);
        auto requests = sent(d, "exit.import_key");
        ASSERT_FALSE(requests.empty());
        // The file's text travels with its path, so the request is complete without the daemon
        // opening the file.
        EXPECT_EQ(requests[0].request.args, (json{{"path", path.string()},
                                                  {"content", testing::key_file()},
                                                  {"lang", "zh-CN"}}));
    }
}

TEST(DetectFilesCommand, LooksInTheBackendsHome) {
    ExitRig r;
    // Taken from the rig's configuration, so the search runs in the test's folder and not in the
    // real home.
    const fs::path home = r.rig.config().home;
    testing::spit(home / "Downloads/k.conf", testing::key_file());
    // Name and expiry come from reading the file found: k.conf itself says neither.
    EXPECT_EQ(r.call("exit.detect_files", json::object()),
              ordered_json::array(
                  {{{"path", (home / "Downloads/k.conf").string()}, {"name", "U1"}, {"expires", "2026-12"}}}));
    // Looking for files changes nothing, so no event may follow.
    EXPECT_TRUE(r.hooks->events().empty());
}

TEST(Reconnect, AsksTheDaemonsProtectOnBetweenItsProgress) {
    {
        // The first block runs with a daemon; its scope ends both daemon and backend before the
        // second half starts without one.
        ExitRig r;
        FakeDaemon d(r.rig.socket(), answering([](const FakeRequest& q) {
                         return std::vector{FakeDaemon::ok(q, {{"ok", true}, {"error_code", nullptr}})};
                     }));
        // The daemon's answer as it came.
        EXPECT_EQ(r.call("exit.reconnect", {{"ignored", true}}), ordered_json(json{{"ok", true}, {"error_code", nullptr}}));
        // The interface's reconnect is the daemon's protect.on under another name, and it has to
        // be asked exactly once.
        auto requests = sent(d, "protect.on");
        ASSERT_EQ(requests.size(), 1u);
        // The caller's "ignored" argument must not reach the daemon; the request is built from the
        // backend's own fields.
        EXPECT_EQ(requests[0].request.args, (json{{"session_minutes", nullptr}, {"lang", "zh-CN"}}));
        // The closing progress comes before the state event, so the order is part of what is
        // checked.
        EXPECT_EQ(r.event_names(), (std::vector<std::string>{"progress", "progress", "state:changed"}));
        EXPECT_EQ(r.progress()[0], (json{{"op", "exit.reconnect"}, {"percent", 40}, {"text", "正在重新连接…"}}));
        EXPECT_EQ(r.progress()[1], (json{{"op", "exit.reconnect"}, {"percent", 100}, {"text", ""}}));
    }
    // No daemon listens on this backend's socket.
    ExitRig r;
    EXPECT_EQ(r.call("exit.reconnect", json::object()),
              (ordered_json{{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "SOCKET_UNAVAILABLE"}}));
    // The same three events as after a success, so a failed reconnect also ends its progress and
    // refreshes the state.
    EXPECT_EQ(r.event_names(), (std::vector<std::string>{"progress", "progress", "state:changed"}));
}

}  // namespace
}  // namespace vorlo
