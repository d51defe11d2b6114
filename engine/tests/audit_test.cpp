/*
 * Tests the audit of an engine configuration by changing one valid document in many small ways.
 * Each case gets a fresh copy, edits it and names the code that render::audit must return, or
 * nullptr when the document must still pass. run() compares the outcome and also checks that the
 * audit left the document as it was. Cases with two faults at once pin which rule speaks first, so
 * their expected codes depend on the order of the audit's rules. The last test covers
 * render::walk_keys by itself.
 */
#include "engine/audit.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorlo {
namespace {

using nlohmann::json;

// A document that passes every rule: the skeleton with one socks upstream,
// written out by hand so the audit is not checked against the renderer alone.
json valid() {
    // The cases reach into this by position: inbounds[0] is the IPv4 one, inbounds[1] the IPv6
    // one, outbounds[0] the upstream and rules[0] the sniff rule. Reordering the text would change
    // what they test.
    return json::parse(R"({
      "inbounds": [
        {"listen": "127.0.0.1", "listen_port": 47123, "tag": "vastel-in-v4", "type": "mixed"},
        {"listen": "::1", "listen_port": 47123, "tag": "vastel-in-v6", "type": "mixed"}
      ],
      "log": {"level": "warn", "timestamp": true},
      "outbounds": [
        {"server": "10.0.0.2", "server_port": 1080, "tag": "vastel-upstream", "type": "socks", "version": "5"}
      ],
      "route": {"final": "vastel-upstream",
                "rules": [{"action": "sniff", "inbound": ["vastel-in-v4", "vastel-in-v6"]}]}
    })");
}

// Carries the upstream tag, so it can take the place of the socks outbound as the target of the
// route. Cases that need a fault or another tag change their own copy.
json wireguard_endpoint() {
    return json{{"type", "wireguard"}, {"tag", "vastel-upstream"}, {"system", false}, {"address", {"10.7.0.2/32"}}};
}

// The name only labels a failure, so several cases may share one. Both texts are kept as plain
// pointers and have to outlive the run, as literals do.
struct AuditCase {
    const char* name;
    std::function<void(json&)> change;
    const char* code;  // nullptr: passes
};

void run(const std::vector<AuditCase>& cases) {
    for (const auto& c : cases) {
        json doc = valid();
        c.change(doc);
        // Copied after the change, so it holds exactly what the audit was given.
        const json before = doc;
        auto got = render::audit(doc);
        if (c.code) {
            // Leaves run() at once, since a result that passed has no error to compare; the cases
            // after it are then not run.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.code) << c.name;
        } else {
            // The error is read only when the expectation fails, because the message is not built
            // otherwise.
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        }
        EXPECT_EQ(doc, before) << c.name << ": the audit must not change the document";
    }
}

// An absent or negative first port leaves nothing to compare the second with, and so passes. The
// second has to be an integer of the same value: 47123.0 and the text "47123" are refused, while
// 47123 held as a signed number passes. For the system proxy only an absent key or a plain false
// will do; null and the text "false" are refused.
TEST(Audit, LogAndInbounds) {
    run({
        {"valid", [](json&) {}, nullptr},
        {"no log", [](json& d) { d.erase("log"); }, "CONFIG_INVARIANT_LOG_LEVEL"},
        {"level info", [](json& d) { d["log"]["level"] = "info"; }, "CONFIG_INVARIANT_LOG_LEVEL"},
        {"level not text", [](json& d) { d["log"]["level"] = 3; }, "CONFIG_INVARIANT_LOG_LEVEL"},
        {"log before inbounds",
         [](json& d) {
             // Two faults: the level and a tun inbound. The log's code has to win.
             d["log"]["level"] = "debug";
             d["inbounds"][0]["type"] = "tun";
         },
         "CONFIG_INVARIANT_LOG_LEVEL"},
        {"no inbounds", [](json& d) { d.erase("inbounds"); }, "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"inbounds not an array", [](json& d) { d["inbounds"] = json::object(); }, "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"three inbounds", [](json& d) { d["inbounds"].push_back(d["inbounds"][0]); },
         "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"both on 127.0.0.1", [](json& d) { d["inbounds"][1]["listen"] = "127.0.0.1"; },
         "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"reversed order passes",
         [](json& d) { std::swap(d["inbounds"][0], d["inbounds"][1]); }, nullptr},
        {"other type on other address",
         [](json& d) {
             // Type and address are both wrong here, and the type is the one reported.
             d["inbounds"][0]["type"] = "socks";
             d["inbounds"][0]["listen"] = "0.0.0.0";
         },
         "CONFIG_INVARIANT_INBOUND_TYPE"},
        {"inbound not an object", [](json& d) { d["inbounds"][0] = "mixed"; }, "CONFIG_INVARIANT_INBOUND_TYPE"},
        {"mixed on any address", [](json& d) { d["inbounds"][1]["listen"] = "::"; },
         "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"listen missing", [](json& d) { d["inbounds"][0].erase("listen"); }, "CONFIG_INVARIANT_INBOUND_LISTEN"},
        {"second on another port", [](json& d) { d["inbounds"][1]["listen_port"] = 47124; },
         "CONFIG_INVARIANT_INBOUND_PORT"},
        {"second port missing", [](json& d) { d["inbounds"][1].erase("listen_port"); },
         "CONFIG_INVARIANT_INBOUND_PORT"},
        {"second port as text", [](json& d) { d["inbounds"][1]["listen_port"] = "47123"; },
         "CONFIG_INVARIANT_INBOUND_PORT"},
        {"first port missing is not compared", [](json& d) { d["inbounds"][0].erase("listen_port"); }, nullptr},
        {"negative first port is not compared", [](json& d) { d["inbounds"][0]["listen_port"] = -1; }, nullptr},
        {"system proxy false passes", [](json& d) { d["inbounds"][0]["set_system_proxy"] = false; }, nullptr},
        {"system proxy true", [](json& d) { d["inbounds"][1]["set_system_proxy"] = true; },
         "CONFIG_INVARIANT_SYSTEM_PROXY"},
        {"system proxy null", [](json& d) { d["inbounds"][0]["set_system_proxy"] = nullptr; },
         "CONFIG_INVARIANT_SYSTEM_PROXY"},
        {"system proxy text false", [](json& d) { d["inbounds"][0]["set_system_proxy"] = "false"; },
         "CONFIG_INVARIANT_SYSTEM_PROXY"},
        {"document not an object", [](json& d) { d = json::array({d}); }, "CONFIG_INVARIANT_LOG_LEVEL"},
        {"port compared before the system proxy",
         [](json& d) {
             // Both faults sit in the second inbound; its port is judged before its system proxy.
             d["inbounds"][1]["listen_port"] = 1;
             d["inbounds"][1]["set_system_proxy"] = true;
         },
         "CONFIG_INVARIANT_INBOUND_PORT"},
        {"fractional second port", [](json& d) { d["inbounds"][1]["listen_port"] = 47123.0; },
         "CONFIG_INVARIANT_INBOUND_PORT"},
        {"signed and unsigned ports alike",
         [](json& d) { d["inbounds"][1]["listen_port"] = static_cast<std::int64_t>(47123); }, nullptr},
        {"first inbound checked whole before the second",
         [](json& d) {
             // The system proxy is the later rule within an inbound, yet it wins here over the
             // second inbound's type: the first inbound is finished before the next is looked at.
             d["inbounds"][0]["set_system_proxy"] = true;
             d["inbounds"][1]["type"] = "tun";
         },
         "CONFIG_INVARIANT_SYSTEM_PROXY"},
    });
}

TEST(Audit, OutboundsAndEndpoints) {
    std::vector<AuditCase> cases;
    // Added beside the valid upstream, so the route stays right and the type is the only fault.
    // The lambda captures the type by value because it runs later, in run(), when the loop
    // variable is gone.
    for (const char* type : {"direct", "block", "dns", "selector", "urltest"})
        cases.push_back({type, [type](json& d) { d["outbounds"].push_back({{"type", type}, {"tag", "spare"}}); },
                         "CONFIG_INVARIANT_DIRECT_OUTBOUND"});
    // The upstream itself changes its type here and still passes. "Direct" is among them because
    // the comparison minds case: only the lower-case name is refused.
    for (const char* type : {"socks", "http", "hysteria2", "vless", "Direct"})
        cases.push_back({type, [type](json& d) { d["outbounds"][0]["type"] = type; }, nullptr});
    // A type that is missing or is not text gets the same code as a forbidden one, so an outbound
    // cannot pass by leaving its type unclear.
    cases.push_back({"outbound without type", [](json& d) { d["outbounds"][0].erase("type"); },
                     "CONFIG_INVARIANT_DIRECT_OUTBOUND"});
    cases.push_back({"outbound type not text", [](json& d) { d["outbounds"][0]["type"] = 1; },
                     "CONFIG_INVARIANT_DIRECT_OUTBOUND"});
    cases.push_back({"wireguard endpoint upstream",
                     [](json& d) {
                         // Without any outbounds, the endpoint bearing the upstream tag is enough
                         // for the route's final.
                         d.erase("outbounds");
                         d["endpoints"] = json::array({wireguard_endpoint()});
                     },
                     nullptr});
    cases.push_back({"endpoint without system",
                     [](json& d) {
                         d["endpoints"] = json::array({wireguard_endpoint()});
                         // An absent "system" does not count as false; it has to be written out.
                         d["endpoints"][0].erase("system");
                     },
                     "CONFIG_INVARIANT_ENDPOINT"});
    cases.push_back({"endpoint system true",
                     [](json& d) {
                         d["endpoints"] = json::array({wireguard_endpoint()});
                         d["endpoints"][0]["system"] = true;
                     },
                     "CONFIG_INVARIANT_ENDPOINT"});
    cases.push_back({"endpoint of another type",
                     [](json& d) {
                         d["endpoints"] = json::array({wireguard_endpoint()});
                         d["endpoints"][0]["type"] = "tailscale";
                     },
                     "CONFIG_INVARIANT_ENDPOINT"});
    cases.push_back({"direct outbound before endpoint",
                     [](json& d) {
                         // The endpoint is wrong as well, but the outbounds are judged first.
                         d["outbounds"][0]["type"] = "direct";
                         d["endpoints"] = json::array({json{{"type", "tun"}}});
                     },
                     "CONFIG_INVARIANT_DIRECT_OUTBOUND"});
    run(cases);
}

// The final has to be the upstream tag, and an outbound or endpoint has to bear that tag; both
// faults share one code. The first rule has to list both inbound tags in an array, in either order
// and with others beside them if need be. Later rules have to be sniff rules too, but need not
// name an inbound.
TEST(Audit, Route) {
    run({
        {"final names another tag", [](json& d) { d["route"]["final"] = "other"; }, "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"no final", [](json& d) { d["route"].erase("final"); }, "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"no route", [](json& d) { d.erase("route"); }, "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"no upstream tag", [](json& d) { d["outbounds"][0]["tag"] = "up"; }, "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"upstream tag on no outbound and no endpoint",
         [](json& d) {
             // In the end the tags are "wg", "other" and "spare", so the final names an upstream
             // that exists nowhere. Both endpoints are otherwise valid, or the endpoint rule would
             // answer before the route is reached.
             d.erase("outbounds");
             d["endpoints"] = json::array({wireguard_endpoint()});
             d["endpoints"][0]["tag"] = "wg";
             d["endpoints"].push_back(json{{"type", "wireguard"}, {"system", false}, {"tag", "other"}});
             d["outbounds"] = json::array({json{{"type", "socks"}, {"tag", "spare"}}});
         },
         "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"upstream among several outbounds",
         [](json& d) { d["outbounds"].insert(d["outbounds"].begin(), json{{"type", "socks"}, {"tag", "a"}}); },
         nullptr},
        {"sniff rule names only v4",
         [](json& d) { d["route"]["rules"][0]["inbound"] = json::array({"vastel-in-v4"}); },
         "CONFIG_INVARIANT_ROUTE_RULES"},
        {"sniff rule inbound as text", [](json& d) { d["route"]["rules"][0]["inbound"] = "vastel-in-v4"; },
         "CONFIG_INVARIANT_ROUTE_RULES"},
        {"no rules", [](json& d) { d["route"].erase("rules"); }, "CONFIG_INVARIANT_ROUTE_RULES"},
        {"second rule with another action",
         [](json& d) { d["route"]["rules"].push_back({{"action", "route"}, {"outbound", "x"}}); },
         "CONFIG_INVARIANT_ROUTE_RULES"},
        {"second rule without action", [](json& d) { d["route"]["rules"].push_back({{"inbound", "x"}}); },
         "CONFIG_INVARIANT_ROUTE_RULES"},
        {"second sniff rule passes", [](json& d) { d["route"]["rules"].push_back({{"action", "sniff"}}); }, nullptr},
        {"endpoint rule before the route final",
         [](json& d) {
             // The final is wrong too, but an endpoint with "system" true is reported before it.
             d["route"]["final"] = "other";
             d["endpoints"] = json::array({json{{"type", "wireguard"}, {"system", true}}});
         },
         "CONFIG_INVARIANT_ENDPOINT"},
        {"route final before the rules",
         [](json& d) {
             // With the final wrong and the rules gone, the final is the one reported.
             d["route"]["final"] = "other";
             d["route"].erase("rules");
         },
         "CONFIG_INVARIANT_ROUTE_FINAL"},
        {"upstream tag on an outbound beside a wireguard endpoint",
         [](json& d) {
             d["endpoints"] = json::array({wireguard_endpoint()});
             // The outbound keeps the upstream tag, so the endpoint is free to have another.
             d["endpoints"][0]["tag"] = "wg";
         },
         nullptr},
        {"inbound array with extra tags passes",
         [](json& d) { d["route"]["rules"][0]["inbound"] = {"x", "vastel-in-v6", "vastel-in-v4"}; }, nullptr},
    });
}

// A forbidden key counts at whatever depth it stands, and it is matched whole and by case. Only
// the boolean false lets it pass: null, 0 and the text "false" are refused. "sniff" works the
// other way round: false and the text "true" pass, and the boolean true is refused.
TEST(Audit, ForbiddenFields) {
    std::vector<AuditCase> cases = {
        {"insecure true in nested tls",
         [](json& d) { d["outbounds"][0]["tls"] = {{"enabled", true}, {"insecure", true}}; },
         "CONFIG_INVARIANT_FORBIDDEN_FIELD"},
        {"insecure false anywhere",
         [](json& d) {
             // False has to pass both deep inside an outbound and at the top of the document.
             d["outbounds"][0]["tls"] = {{"insecure", false}};
             d["insecure"] = false;
         },
         nullptr},
        {"sniff false", [](json& d) { d["inbounds"][0]["sniff"] = false; }, nullptr},
        {"sniff text", [](json& d) { d["inbounds"][0]["sniff"] = "true"; }, nullptr},
        {"sniff true", [](json& d) { d["inbounds"][0]["sniff"] = true; }, "CONFIG_INVARIANT_FORBIDDEN_FIELD"},
        {"inside an array of arrays",
         [](json& d) { d["outbounds"][0]["extra"] = json::array({json::array({json{{"override_port", 0}}})}); },
         "CONFIG_INVARIANT_FORBIDDEN_FIELD"},
        {"longer key containing a forbidden one",
         [](json& d) {
             // One key begins with a forbidden name and the other ends with one; neither is equal
             // to it.
             d["outbounds"][0]["insecure_mode"] = true;
             d["outbounds"][0]["my_disable_sni"] = true;
         },
         nullptr},
        {"key differing in case", [](json& d) { d["outbounds"][0]["Insecure"] = true; }, nullptr},
    };
    // Each key gives three cases under the same name: null in the outbound and the text "false" in
    // the route are refused, the boolean false passes. The place changes as well, so the search is
    // not tied to one part of the document.
    for (const char* key :
         {"insecure", "disable_sni", "override_port", "override_address", "sniff_override_destination"}) {
        cases.push_back({key, [key](json& d) { d["outbounds"][0][key] = json(); }, "CONFIG_INVARIANT_FORBIDDEN_FIELD"});
        cases.push_back({key, [key](json& d) { d["route"][key] = "false"; }, "CONFIG_INVARIANT_FORBIDDEN_FIELD"});
        cases.push_back({key, [key](json& d) { d["outbounds"][0][key] = false; }, nullptr});
    }
    cases.push_back({"forbidden field comes last",
                     [](json& d) {
                         // A forbidden key at the top and a reject rule: the route's rules answer
                         // first.
                         d["insecure"] = true;
                         d["route"]["rules"].push_back({{"action", "reject"}});
                     },
                     "CONFIG_INVARIANT_ROUTE_RULES"});
    run(cases);
}

// Objects keep their keys sorted, so "a" comes before "b" although the text has them the other way
// round. A key is reported before what lies under it: after "b" comes "c", whose array gives "e"
// and "f" from its first object, nothing from the 4 and "g" from the inner array; only then
// follows "d".
TEST(WalkKeys, DepthFirstInKeyOrder) {
    json doc = json::parse(R"({"b": {"d": 1, "c": [ {"f": 2, "e": 3}, 4, [ {"g": 5} ] ]}, "a": "x"})");
    std::vector<std::string> seen;
    render::walk_keys(doc, [&](std::string_view key, const json&) { seen.emplace_back(key); });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "e", "f", "g", "d"}));

    seen.clear();
    // A scalar at the top has no keys, so the callback is not called at all.
    render::walk_keys(json("scalar"), [&](std::string_view key, const json&) { seen.emplace_back(key); });
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace vorlo
