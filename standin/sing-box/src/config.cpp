#include "config.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace standin {
namespace {

using nlohmann::json;

constexpr std::array kTopKeys{"certificate", "dns", "endpoints", "experimental", "inbounds",
                              "log", "ntp", "outbounds", "route", "services"};
constexpr std::array kInboundTypes{"mixed", "socks", "http"};
constexpr std::array kOutboundTypes{"socks", "http", "direct", "block", "dns", "selector",
                                    "urltest", "shadowsocks", "trojan", "vless", "vmess",
                                    "hysteria", "hysteria2", "tuic", "shadowtls", "ssh", "tor"};
constexpr std::array kEndpointTypes{"wireguard", "tailscale"};
constexpr std::array kDnsTypes{"local", "udp", "tcp", "tls", "https", "quic", "h3", "hosts",
                               "dhcp", "fakeip"};
constexpr std::array kLogLevels{"trace", "debug", "info", "warn", "error", "fatal", "panic"};

template <size_t N>
bool known(const std::array<const char*, N>& list, const std::string& s) {
    return std::any_of(list.begin(), list.end(), [&](const char* k) { return s == k; });
}

std::string at(const char* section, size_t i) {
    return std::string(section) + "[" + std::to_string(i) + "]";
}

// Each element of doc[section] must be an object with a known text "type".
template <size_t N>
bool check_typed_list(const json& doc, const char* section, const std::array<const char*, N>& types,
                      std::vector<std::string>& tags, std::string& reason) {
    if (!doc.contains(section)) return true;
    const json& list = doc[section];
    if (!list.is_array()) {
        reason = std::string(section) + ": not an array";
        return false;
    }
    for (size_t i = 0; i < list.size(); i++) {
        const json& item = list[i];
        if (!item.is_object()) {
            reason = at(section, i) + ": not an object";
            return false;
        }
        auto type = item.find("type");
        if (type == item.end() || !type->is_string()) {
            reason = at(section, i) + ": missing type";
            return false;
        }
        if (!known(types, type->get<std::string>())) {
            reason = at(section, i) + ": unknown type: " + type->get<std::string>();
            return false;
        }
        auto tag = item.find("tag");
        if (tag != item.end()) {
            if (!tag->is_string()) {
                reason = at(section, i) + ": tag is not a text";
                return false;
            }
            if (std::find(tags.begin(), tags.end(), tag->get<std::string>()) != tags.end()) {
                reason = at(section, i) + ": duplicate tag: " + tag->get<std::string>();
                return false;
            }
            tags.push_back(tag->get<std::string>());
        }
    }
    return true;
}

bool port_of(const json& v, uint16_t& port) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
    if (v.is_number_integer() && v.get<int64_t>() < 0) return false;
    if (v.get<uint64_t>() > 65535) return false;
    port = static_cast<uint16_t>(v.get<uint64_t>());
    return true;
}

const json* find_tag(const json& doc, const char* section, const std::string& tag) {
    if (!doc.contains(section) || !doc[section].is_array()) return nullptr;
    for (const json& item : doc[section]) {
        auto t = item.find("tag");
        if (t != item.end() && t->is_string() && t->get<std::string>() == tag) return &item;
    }
    return nullptr;
}

}  // namespace

bool check_config(const json& doc, std::string& reason) {
    if (!doc.is_object()) {
        reason = "configuration is not a JSON object";
        return false;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!known(kTopKeys, it.key())) {
            reason = "unknown field: " + it.key();
            return false;
        }
    }
    if (doc.contains("log")) {
        const json& log = doc["log"];
        if (!log.is_object()) {
            reason = "log: not an object";
            return false;
        }
        auto level = log.find("level");
        if (level != log.end() && (!level->is_string() || !known(kLogLevels, level->get<std::string>()))) {
            reason = "log: unknown level";
            return false;
        }
    }
    std::vector<std::string> inbound_tags, outbound_tags;
    if (!check_typed_list(doc, "inbounds", kInboundTypes, inbound_tags, reason)) return false;
    if (!check_typed_list(doc, "outbounds", kOutboundTypes, outbound_tags, reason)) return false;
    if (!check_typed_list(doc, "endpoints", kEndpointTypes, outbound_tags, reason)) return false;
    if (doc.contains("inbounds")) {
        const json& list = doc["inbounds"];
        for (size_t i = 0; i < list.size(); i++) {
            uint16_t port = 0;
            auto lp = list[i].find("listen_port");
            if (lp != list[i].end() && !port_of(*lp, port)) {
                reason = at("inbounds", i) + ": bad listen_port";
                return false;
            }
            auto listen = list[i].find("listen");
            if (listen != list[i].end() && !listen->is_string()) {
                reason = at("inbounds", i) + ": listen is not a text";
                return false;
            }
        }
    }
    for (const char* section : {"outbounds", "endpoints"}) {
        if (!doc.contains(section)) continue;
        const json& list = doc[section];
        for (size_t i = 0; i < list.size(); i++) {
            auto sp = list[i].find("server_port");
            uint16_t port = 0;
            if (sp != list[i].end() && !port_of(*sp, port)) {
                reason = at(section, i) + ": bad server_port";
                return false;
            }
            auto detour = list[i].find("detour");
            if (detour != list[i].end()) {
                if (!detour->is_string() ||
                    std::find(outbound_tags.begin(), outbound_tags.end(), detour->get<std::string>()) ==
                        outbound_tags.end()) {
                    reason = at(section, i) + ": detour not found";
                    return false;
                }
            }
        }
    }
    if (doc.contains("dns")) {
        const json& dns = doc["dns"];
        if (!dns.is_object()) {
            reason = "dns: not an object";
            return false;
        }
        std::vector<std::string> dns_tags;
        if (!check_typed_list(dns, "servers", kDnsTypes, dns_tags, reason)) {
            reason = "dns." + reason;
            return false;
        }
    }
    if (doc.contains("route")) {
        const json& route = doc["route"];
        if (!route.is_object()) {
            reason = "route: not an object";
            return false;
        }
        auto fin = route.find("final");
        if (fin != route.end()) {
            if (!fin->is_string() || std::find(outbound_tags.begin(), outbound_tags.end(),
                                               fin->get<std::string>()) == outbound_tags.end()) {
                reason = "route: final outbound not found";
                return false;
            }
        }
        auto rules = route.find("rules");
        if (rules != route.end()) {
            if (!rules->is_array()) {
                reason = "route: rules is not an array";
                return false;
            }
            for (size_t i = 0; i < rules->size(); i++) {
                if (!(*rules)[i].is_object()) {
                    reason = "route.rules[" + std::to_string(i) + "]: not an object";
                    return false;
                }
            }
        }
    }
    return true;
}

std::optional<Config> load_config(const std::string& text, std::string& reason) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        reason = "configuration is not valid JSON";
        return std::nullopt;
    }
    if (!check_config(doc, reason)) return std::nullopt;

    Config cfg;
    if (doc.contains("log") && doc["log"].contains("level")) {
        std::string level = doc["log"]["level"].get<std::string>();
        cfg.debug = level == "debug" || level == "trace";
    }
    if (doc.contains("inbounds")) {
        for (const json& in : doc["inbounds"]) {
            Listener l;
            l.tag = in.value("tag", std::string());
            l.address = in.contains("listen") ? in["listen"].get<std::string>() : "127.0.0.1";
            if (in.contains("listen_port")) port_of(in["listen_port"], l.port);
            cfg.listeners.push_back(l);
        }
    }
    if (cfg.listeners.empty()) {
        reason = "no inbound to listen on";
        return std::nullopt;
    }

    const json* out = nullptr;
    std::string final_tag;
    if (doc.contains("route") && doc["route"].contains("final")) {
        final_tag = doc["route"]["final"].get<std::string>();
        out = find_tag(doc, "outbounds", final_tag);
        if (!out) out = find_tag(doc, "endpoints", final_tag);
    } else if (doc.contains("outbounds") && !doc["outbounds"].empty()) {
        out = &doc["outbounds"][0];
    }
    if (!out) {
        reason = "no outbound to route to";
        return std::nullopt;
    }
    Upstream& up = cfg.upstream;
    up.tag = out->value("tag", std::string());
    up.type = (*out)["type"].get<std::string>();
    if (out->contains("server") && (*out)["server"].is_string()) up.server = (*out)["server"].get<std::string>();
    if (out->contains("server_port")) port_of((*out)["server_port"], up.port);
    if (out->contains("username") && (*out)["username"].is_string())
        up.username = (*out)["username"].get<std::string>();
    if (out->contains("password") && (*out)["password"].is_string())
        up.password = (*out)["password"].get<std::string>();
    up.detoured = out->contains("detour");
    if (up.type == "socks" && out->contains("version") &&
        !((*out)["version"].is_string() && (*out)["version"].get<std::string>() == "5")) {
        // SOCKS4 upstreams carry no credentials; this engine speaks only 5.
        up.type = "socks" + ((*out)["version"].is_string() ? (*out)["version"].get<std::string>() : "?");
    }
    return cfg;
}

}  // namespace standin
