// The stand-in's `check` refuses what the real engine's option decoder
// refuses: each rule is shown with its bad case and the good one beside it,
// both applied to one configuration that holds every object the daemon writes.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/peers.hpp"

namespace {

using nlohmann::json;
using namespace vorlo::testing;

// Builds one JSON configuration, makes small edits to fresh copies of it and runs the sing-box
// program's `check` on each, judging the exit status and the error text. full_config makes the
// base document, and out and peer reach into it by position, so the order of the outbounds matters
// to the rule table. The first test shows that the unedited base passes; only then can a refusal
// in the second test be put down to the edit. Each run is a new process that gets the dumped
// document on standard input, so the cases share no state.
RunResult check(const json& config) {
    return run_program({VORLO_SING_BOX, "check", "-c", "stdin", "--disable-color"},
                       {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, config.dump());
}

// Base64 text that carries 16 bytes: 24 characters make 18 bytes, less 2 for the "==". That is the
// length the 128-bit method of the "ss" outbound requires, so the base document passes with it,
// while the rule that switches to a method with a 32-byte key is refused with "required 32, got
// 16".
const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";

// Every object kind the renderer emits, in one document.
json full_config() {
    // In these initializers a braced list whose items are all pairs starting with a text becomes
    // an object, and other lists become arrays. So {"h2"} is the list ["h2"], while {{"enabled",
    // true}} is an object. This block goes into the "vless" outbound alone, which is why the uTLS
    // and Reality rules edit outbound 1.
    json tls = {{"alpn", {"h2"}},
                {"enabled", true},
                {"reality", {{"enabled", true}, {"public_key", "k"}, {"short_id", "0a1b"}}},
                {"server_name", "x.example"},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
    // The rules address these entries by index: 0 http, 1 vless with TLS, 2 trojan over ws, 3
    // vmess over grpc, 4 vless over httpupgrade, 5 shadowsocks, 6 hysteria2, 7 socks, 8 vless over
    // http. Some expected texts contain the index too, such as "outbounds[6].tls", so a new
    // outbound belongs at the end; one put in between would shift both the edits and the texts.
    json outbounds = json::array({
        {{"tag", "vastel-upstream"}, {"type", "http"}, {"server", "10.0.0.1"}, {"server_port", 3128},
         {"detour", "vastel-wg"}, {"username", "u"}, {"password", "p"}},
        {{"tag", "vless"}, {"type", "vless"}, {"server", "1.2.3.4"}, {"server_port", 443}, {"uuid", "u"},
         {"flow", "xtls-rprx-vision"}, {"tls", tls}, {"bind_interface", "en0"}},
        {{"tag", "ws"}, {"type", "trojan"}, {"server", "t.example"}, {"server_port", 443}, {"password", "p"},
         {"tls", {{"enabled", true}, {"server_name", "t.example"}}},
         {"transport",
          {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example"}}}, {"max_early_data", 2048},
           {"early_data_header_name", "Sec-WebSocket-Protocol"}}},
         {"domain_resolver", "vastel-local-dns"}},
        {{"tag", "vmess"}, {"type", "vmess"}, {"server", "1.2.3.4"}, {"server_port", 443}, {"uuid", "u"},
         {"security", "auto"}, {"alter_id", 0}, {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}},
        {{"tag", "up"}, {"type", "vless"}, {"server", "1.2.3.4"}, {"server_port", 80}, {"uuid", "u"},
         {"transport", {{"type", "httpupgrade"}, {"path", "/u"}, {"host", "h.example"}}},
         {"multiplex", {{"enabled", true}, {"protocol", "h2mux"}}}},
        {{"tag", "ss"}, {"type", "shadowsocks"}, {"server", "1.2.3.4"}, {"server_port", 8388},
         {"method", "2022-blake3-aes-128-gcm"}, {"password", kKey16}},
        {{"tag", "hy2"}, {"type", "hysteria2"}, {"server", "1.2.3.4"}, {"server_port", 443},
         {"server_ports", {"443:443", "20000:30000"}}, {"hop_interval", "30s"}, {"network", "udp"},
         {"password", "p"}, {"obfs", {{"type", "salamander"}, {"password", "o"}}},
         {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"alpn", {"h3"}},
                  {"certificate_public_key_sha256", {"AAAA"}}}}},
        {{"tag", "socks"}, {"type", "socks"}, {"server", "1.2.3.4"}, {"server_port", 1080}, {"version", "5"}},
        {{"tag", "h2"}, {"type", "vless"}, {"server", "1.2.3.4"}, {"server_port", 443}, {"uuid", "u"},
         {"transport", {{"type", "http"}, {"path", "/"}, {"host", {"h.example"}}}}},
    });
    // The detours form a chain that ends: outbound 0 goes through this endpoint, which goes
    // through the outbound "vless", which has no detour. A detour may therefore name an endpoint
    // as well as an outbound. The extra braces around the peer make "peers" a list holding one
    // object.
    json endpoint = {{"tag", "vastel-wg"},
                     {"type", "wireguard"},
                     {"system", false},
                     {"mtu", 1408},
                     {"address", {"10.0.0.2/32", "fd00::2/128"}},
                     {"private_key", "k"},
                     {"detour", "vless"},
                     {"peers",
                      {{{"address", "1.2.3.4"},
                        {"port", 51820},
                        {"public_key", "k"},
                        {"pre_shared_key", "s"},
                        {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                        {"persistent_keepalive_interval", 25}}}}};
    // The two inbounds share a port and differ in address family and tag. The sniff rule at the
    // end of the document lists both tags, so a renamed tag has to change there as well.
    json inbound4 = {{"listen", "127.0.0.1"}, {"listen_port", 20000}, {"tag", "vastel-in-v4"}, {"type", "mixed"}};
    json inbound6 = {{"listen", "::1"}, {"listen_port", 20000}, {"tag", "vastel-in-v6"}, {"type", "mixed"}};
    // A null field keeps its default, as the engine decodes it.
    return {{"log", {{"level", "warn"}, {"timestamp", true}, {"output", nullptr}}},
            {"dns",
             {{"servers",
               {{{"tag", "vastel-local-dns"}, {"type", "local"}},
                {{"tag", "vastel-tunnel-dns"}, {"type", "udp"}, {"server", "1.1.1.1"}, {"detour", "vastel-wg"}}}}}},
            {"inbounds", {inbound4, inbound6}},
            {"outbounds", outbounds},
            {"endpoints", {endpoint}},
            {"route",
             {{"final", "vastel-upstream"},
              {"default_domain_resolver", "vastel-tunnel-dns"},
              {"rules", {{{"action", "sniff"}, {"inbound", {"vastel-in-v4", "vastel-in-v6"}}}}}}}};
}

// Returns a reference into the caller's document, so an assignment through it edits that document
// in place. A non-const operator[] creates what is missing: an index past the end grows the array
// with nulls instead of failing, and the edit then lands on a new entry. Compare the index with
// the list in full_config when adding a rule.
json& out(json& doc, size_t i) { return doc["outbounds"][i]; }
// Relies on the base document having one endpoint with one peer. As with out, the reference is
// good only while the document lives and its arrays are not resized.
json& peer(json& doc) { return doc["endpoints"][0]["peers"][0]; }

// The control for the table of rules: if the base were refused, good cases would fail for a reason
// unrelated to their edit, and bad cases would be refused whether or not their own rule worked.
TEST(StandinCheckRules, TheFullConfigurationPasses) {
    RunResult r = check(full_config());
    EXPECT_EQ(r.status, 0) << r.err;
}

// Runs the program twice for each row. The good case catches a check that refuses too much, the
// bad one a check that lets too much through. The port range row shows the pairing at its limit:
// 65535 is the largest uint16 and passes, 65536 is one more and is refused.
TEST(StandinCheckRules, EachRuleRefusesItsBadCaseAndAcceptsTheGoodOne) {
    using Edit = std::function<void(json&)>;
    // One row of the table. The reason is searched for as a substring, so a row whose text begins
    // with a path such as "outbounds[1].tls.alpn" also fixes where the fault is reported, while a
    // row without a path fixes the wording alone.
    struct Rule {
        const char* name;
        // Has to leave the whole document acceptable, references included: a new detour, for
        // instance, must name a tag that exists in full_config.
        Edit good;
        // Should break one thing only. With two faults in the document, the one reported would
        // depend on the order in which the program looks.
        Edit bad;
        std::string reason;  // part of the refusal text
    };
    const std::vector<Rule> rules = {
        // unknown keys, at every level
        {"top-level key", [](json& d) { d["$schema"] = "x"; }, [](json& d) { d["outbound"] = json::array(); },
         "json: unknown field \"outbound\""},
        {"http outbound key", [](json& d) { out(d, 0)["path"] = "/"; }, [](json& d) { out(d, 0)["version"] = 1; },
         "outbounds[0]: json: unknown field \"version\""},
        {"tls key", [](json& d) { out(d, 6)["tls"]["certificate_public_key_sha256"] = {"BBBB"}; },
         [](json& d) { out(d, 6)["tls"]["certificate_sha256"] = {"BBBB"}; },
         "outbounds[6].tls: json: unknown field \"certificate_sha256\""},
        {"utls key", [](json& d) { out(d, 1)["tls"]["utls"]["enabled"] = false; },
         [](json& d) { out(d, 1)["tls"]["utls"]["name"] = "chrome"; }, "unknown field \"name\""},
        {"reality key", [](json& d) { out(d, 1)["tls"]["reality"]["enabled"] = true; },
         [](json& d) { out(d, 1)["tls"]["reality"]["spider_x"] = "/"; }, "unknown field \"spider_x\""},
        {"ws transport key", [](json& d) { out(d, 2)["transport"]["path"] = "/a"; },
         [](json& d) { out(d, 2)["transport"]["host"] = "h"; }, "outbounds[2].transport: json: unknown field \"host\""},
        {"grpc transport key", [](json& d) { out(d, 3)["transport"]["idle_timeout"] = "15s"; },
         [](json& d) { out(d, 3)["transport"]["path"] = "/svc"; }, "unknown field \"path\""},
        {"httpupgrade transport key", [](json& d) { out(d, 4)["transport"]["headers"] = {{"A", "b"}}; },
         [](json& d) { out(d, 4)["transport"]["max_early_data"] = 1; }, "unknown field \"max_early_data\""},
        {"multiplex key", [](json& d) { out(d, 4)["multiplex"]["padding"] = true; },
         [](json& d) { out(d, 4)["multiplex"]["streams"] = 2; }, "unknown field \"streams\""},
        {"endpoint key", [](json& d) { d["endpoints"][0]["workers"] = 2; },
         [](json& d) { d["endpoints"][0]["gso"] = true; }, "endpoints[0]: json: unknown field \"gso\""},
        {"peer key", [](json& d) { peer(d)["reserved"] = {1, 2, 3}; },
         [](json& d) { peer(d)["endpoint"] = "1.2.3.4:51820"; }, "unknown field \"endpoint\""},
        {"inbound key", [](json& d) { d["inbounds"][0]["set_system_proxy"] = false; },
         [](json& d) { d["inbounds"][0]["server"] = "x"; }, "inbounds[0]: json: unknown field \"server\""},
        {"log key", [](json& d) { d["log"]["disabled"] = false; }, [](json& d) { d["log"]["color"] = true; },
         "log: json: unknown field \"color\""},
        {"dns server key", [](json& d) { d["dns"]["servers"][1]["server_port"] = 53; },
         [](json& d) { d["dns"]["servers"][1]["address"] = "1.1.1.1"; }, "unknown field \"address\""},
        {"route key", [](json& d) { d["route"]["auto_detect_interface"] = false; },
         [](json& d) { d["route"]["default_outbound"] = "x"; }, "route: json: unknown field \"default_outbound\""},
        {"fields of the rule's action",
         [](json& d) { d["route"]["rules"].push_back({{"action", "route"}, {"outbound", "vless"}}); },
         [](json& d) { d["route"]["rules"][0]["outbound"] = "vless"; }, "unknown field \"outbound\""},
        {"hysteria2 obfs key", [](json& d) { out(d, 6)["obfs"]["type"] = ""; },
         [](json& d) { out(d, 6)["obfs"]["mode"] = "x"; }, "unknown field \"mode\""},
        // wrong types
        {"port type", [](json& d) { out(d, 1)["server_port"] = 8443; }, [](json& d) { out(d, 1)["server_port"] = "8443"; },
         "outbounds[1].server_port: json: cannot unmarshal string into Go value of type uint16"},
        {"port range", [](json& d) { out(d, 1)["server_port"] = 65535; }, [](json& d) { out(d, 1)["server_port"] = 65536; },
         "cannot unmarshal number 65536 into Go value of type uint16"},
        {"bool type", [](json& d) { d["log"]["timestamp"] = false; }, [](json& d) { d["log"]["timestamp"] = "yes"; },
         "log.timestamp: json: cannot unmarshal string into Go value of type bool"},
        {"listable text", [](json& d) { out(d, 1)["tls"]["alpn"] = "h2"; }, [](json& d) { out(d, 1)["tls"]["alpn"] = 2; },
         "outbounds[1].tls.alpn: json: cannot unmarshal number 2"},
        {"integer type", [](json& d) { out(d, 3)["alter_id"] = 4; }, [](json& d) { out(d, 3)["alter_id"] = "4"; },
         "cannot unmarshal string into Go value of type int"},
        {"keepalive range", [](json& d) { peer(d)["persistent_keepalive_interval"] = 0; },
         [](json& d) { peer(d)["persistent_keepalive_interval"] = -1; }, "cannot unmarshal number -1"},
        {"duration", [](json& d) { out(d, 6)["hop_interval"] = "1m30s"; },
         [](json& d) { out(d, 6)["hop_interval"] = "30 s"; }, "time: invalid duration \"30 s\""},
        {"headers", [](json& d) { out(d, 2)["transport"]["headers"] = {{"Host", {"a", "b"}}}; },
         [](json& d) { out(d, 2)["transport"]["headers"] = "Host: a"; }, "cannot unmarshal string"},
        {"hysteria2 port ranges", [](json& d) { out(d, 6)["server_ports"] = "8443:8443"; },
         [](json& d) { out(d, 6)["server_ports"] = {"8443"}; }, "bad port range: 8443"},
        // enumerations
        {"log level", [](json& d) { d["log"]["level"] = "debug"; }, [](json& d) { d["log"]["level"] = "verbose"; },
         "unknown log level: verbose"},
        {"network", [](json& d) { out(d, 6)["network"] = {"tcp", "udp"}; }, [](json& d) { out(d, 6)["network"] = "icmp"; },
         "unknown network: icmp"},
        {"domain strategy", [](json& d) { out(d, 1)["domain_strategy"] = "prefer_ipv4"; },
         [](json& d) { out(d, 1)["domain_strategy"] = "prefer_v4"; }, "unknown domain strategy: prefer_v4"},
        {"transport type", [](json& d) { out(d, 2)["transport"] = {{"type", "ws"}}; },
         [](json& d) { out(d, 2)["transport"] = {{"type", "kcp"}}; }, "unknown transport type: kcp"},
        {"uTLS fingerprint", [](json& d) { out(d, 1)["tls"]["utls"]["fingerprint"] = "360"; },
         [](json& d) { out(d, 1)["tls"]["utls"]["fingerprint"] = "randomizednoalpn"; },
         "unknown uTLS fingerprint: randomizednoalpn"},
        {"uTLS fingerprint outside the list", [](json& d) { out(d, 1)["tls"]["utls"]["fingerprint"] = "randomized"; },
         [](json& d) { out(d, 1)["tls"]["utls"]["fingerprint"] = "opera"; }, "unknown uTLS fingerprint: opera"},
        {"VMess security", [](json& d) { out(d, 3)["security"] = "chacha20-poly1305"; },
         [](json& d) { out(d, 3)["security"] = "aes-256-gcm"; }, "unknown security type: aes-256-gcm"},
        {"Shadowsocks method",
         [](json& d) {
             // The password changes with the method to show that the key length rule belongs to
             // the 2022 methods: "any" is far too short for a 16-byte key and must still pass
             // here.
             out(d, 5)["method"] = "xchacha20-ietf-poly1305";
             out(d, 5)["password"] = "any";
         },
         [](json& d) { out(d, 5)["method"] = "aes-512-gcm"; }, "unknown method: aes-512-gcm"},
        {"VLESS flow", [](json& d) { out(d, 1)["flow"] = ""; }, [](json& d) { out(d, 1)["flow"] = "xtls-rprx-direct"; },
         "unsupported flow: xtls-rprx-direct"},
        // prefixes
        {"bare address", [](json& d) { peer(d)["allowed_ips"] = {"10.8.0.1/32"}; },
         [](json& d) { peer(d)["allowed_ips"] = {"10.8.0.1"}; }, "netip.ParsePrefix(\"10.8.0.1\"): no '/'"},
        {"IPv4 length past 32", [](json& d) { d["endpoints"][0]["address"] = "10.8.0.6/24"; },
         [](json& d) { d["endpoints"][0]["address"] = {"10.8.0.6/48"}; }, "bad bits after slash: \"48\""},
        {"IPv6 length past 128", [](json& d) { peer(d)["allowed_ips"] = {"fd00::/128"}; },
         [](json& d) { peer(d)["allowed_ips"] = {"fd00::/129"}; }, "bad bits after slash: \"129\""},
        {"signed length", [](json& d) { peer(d)["allowed_ips"] = {"10.0.0.0/8"}; },
         [](json& d) { peer(d)["allowed_ips"] = {"10.0.0.0/+8"}; }, "bad bits after slash: \"+8\""},
        {"prefix address", [](json& d) { peer(d)["allowed_ips"] = {"::ffff:10.0.0.1/128"}; },
         [](json& d) { peer(d)["allowed_ips"] = {"vpn.example/32"}; }, "unable to parse IP"},
        // values decoded by the engine
        {"Reality short id length", [](json& d) { out(d, 1)["tls"]["reality"]["short_id"] = ""; },
         [](json& d) { out(d, 1)["tls"]["reality"]["short_id"] = "abc"; }, "odd length hex string"},
        {"Reality short id size", [](json& d) { out(d, 1)["tls"]["reality"]["short_id"] = "0123456789abcdef"; },
         [](json& d) { out(d, 1)["tls"]["reality"]["short_id"] = "0123456789abcdef01"; }, "invalid short_id"},
        {"2022 key length", [](json& d) { out(d, 5)["password"] = std::string(kKey16) + ":" + kKey16; },
         [](json& d) { out(d, 5)["password"] = "c2VjcmV0"; }, "bad key length, required 16, got 6"},
        {"2022 key length of the 256-bit method",
         [](json& d) {
             // Method and key have to change together, because this method requires 32 bytes. The
             // bad case changes only the method and leaves kKey16 in place, which gives "required
             // 32, got 16".
             out(d, 5)["method"] = "2022-blake3-aes-256-gcm";
             // 44 Base64 characters make 33 bytes, less 1 for the single "=", so 32.
             out(d, 5)["password"] = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
         },
         [](json& d) { out(d, 5)["method"] = "2022-blake3-chacha20-poly1305"; }, "bad key length, required 32, got 16"},
        // what 1.13 no longer runs
        {"legacy inbound sniffing", [](json& d) { d["inbounds"][0]["tcp_fast_open"] = false; },
         [](json& d) { d["inbounds"][0]["sniff"] = true; }, "removed in sing-box 1.13.0"},
        {"legacy block outbound", [](json& d) { out(d, 7) = {{"tag", "socks"}, {"type", "direct"}}; },
         [](json& d) { out(d, 7) = {{"tag", "socks"}, {"type", "block"}}; }, "removed in sing-box 1.13.0"},
        // references
        {"detour", [](json& d) { out(d, 0)["detour"] = "vless"; }, [](json& d) { out(d, 0)["detour"] = "nowhere"; },
         "detour not found"},
        {"domain resolver", [](json& d) { out(d, 2)["domain_resolver"] = "vastel-tunnel-dns"; },
         [](json& d) { out(d, 2)["domain_resolver"] = "elsewhere"; }, "domain resolver not found: elsewhere"},
    };
    for (const auto& rule : rules) {
        // The rows all fail on the same few lines below; the trace adds the row's name to the
        // message.
        SCOPED_TRACE(rule.name);
        // Built anew for each row, so that edits such as push_back on the route rules do not pile
        // up from one row to the next.
        json good = full_config();
        rule.good(good);
        RunResult g = check(good);
        EXPECT_EQ(g.status, 0) << g.err;
        // Starts from the base again and not from `good`, since a good edit may have replaced what
        // the bad one builds on, as the transport type row does with the whole object.
        json bad = full_config();
        rule.bad(bad);
        RunResult b = check(bad);
        EXPECT_NE(b.status, 0);
        // The status alone would also be satisfied by a refusal for some other cause, so the text
        // has to name the expected one.
        EXPECT_NE(b.err.find(rule.reason), std::string::npos) << b.err;
    }
}

}  // namespace
