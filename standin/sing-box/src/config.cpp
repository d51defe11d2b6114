#include "config.hpp"

#include "schema.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace standin {
namespace {

using nlohmann::json;

// Builds the position used in error messages: section "outbounds" and index 2 give "outbounds[2]".
std::string at(const char* section, size_t i) {
    return std::string(section) + "[" + std::to_string(i) + "]";
}

// Tags of doc[section] must be unique across outbounds and endpoints.
bool collect_tags(const json& doc, const char* section, std::vector<std::string>& tags, std::string& reason) {
    if (!doc.contains(section)) return true;
    const json& list = doc[section];
    for (size_t i = 0; i < list.size(); i++) {
        auto tag = list[i].find("tag");
        // Entries without a string tag are passed over, so several may go untagged, but no
        // reference can then name them.
        if (tag == list[i].end() || !tag->is_string()) continue;
        if (std::find(tags.begin(), tags.end(), tag->get<std::string>()) != tags.end()) {
            reason = at(section, i) + ": duplicate tag: " + tag->get<std::string>();
            return false;
        }
        tags.push_back(tag->get<std::string>());
    }
    return true;
}

// The port is written only on success: 8080 is stored, while -1 and 70000 return false and leave
// the old value. load_config relies on this to keep a default when the field is null.
bool port_of(const json& v, uint16_t& port) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
    if (v.is_number_integer() && v.get<int64_t>() < 0) return false;
    if (v.get<uint64_t>() > 65535) return false;
    port = static_cast<uint16_t>(v.get<uint64_t>());
    return true;
}

// The result points into the document, so it is valid only while the document lives and is not
// changed.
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
    // Names, types and values first, as the engine's decoder reads them.
    if (!schema::check_document(doc, reason)) return false;

    // Then the references between objects.
    std::vector<std::string> inbound_tags, outbound_tags, dns_tags;
    // The inbound tags are gathered only for the duplicate check; nothing below refers to them.
    if (!collect_tags(doc, "inbounds", inbound_tags, reason)) return false;
    if (!collect_tags(doc, "outbounds", outbound_tags, reason)) return false;
    // Endpoints add to the same list as outbounds. A tag used in both sections is therefore a
    // duplicate, and a detour or final route may name either kind.
    if (!collect_tags(doc, "endpoints", outbound_tags, reason)) return false;
    if (doc.contains("dns") && doc["dns"].is_object() && !collect_tags(doc["dns"], "servers", dns_tags, reason)) {
        // collect_tags sees only the inner object and reports "servers[1]", so the prefix makes it
        // "dns.servers[1]".
        reason = "dns." + reason;
        return false;
    }
    // A null reference is no reference, as the engine decodes it.
    auto known = [](const std::vector<std::string>& tags, const json& v) {
        return v.is_null() ||
               (v.is_string() && std::find(tags.begin(), tags.end(), v.get<std::string>()) != tags.end());
    };
    // All tags are known by now, so a detour may name an entry that comes later in the document.
    for (const char* section : {"outbounds", "endpoints"}) {
        if (!doc.contains(section)) continue;
        const json& list = doc[section];
        for (size_t i = 0; i < list.size(); i++) {
            auto detour = list[i].find("detour");
            if (detour != list[i].end() && !known(outbound_tags, *detour)) {
                reason = at(section, i) + ": detour not found";
                return false;
            }
            auto resolver = list[i].find("domain_resolver");
            // Only a resolver given as a string is looked up by tag; one in another form is not
            // checked here.
            if (resolver != list[i].end() && resolver->is_string() && !known(dns_tags, *resolver)) {
                reason = at(section, i) + ": domain resolver not found: " + resolver->get<std::string>();
                return false;
            }
        }
    }
    if (doc.contains("dns") && doc["dns"].is_object() && doc["dns"].contains("servers")) {
        const json& servers = doc["dns"]["servers"];
        for (size_t i = 0; i < servers.size(); i++) {
            auto detour = servers[i].find("detour");
            if (detour != servers[i].end() && !known(outbound_tags, *detour)) {
                reason = "dns." + at("servers", i) + ": detour not found";
                return false;
            }
        }
    }
    if (doc.contains("route")) {
        const json& route = doc["route"];
        auto fin = route.find("final");
        if (fin != route.end() && !known(outbound_tags, *fin)) {
            reason = "route: final outbound not found";
            return false;
        }
        auto resolver = route.find("default_domain_resolver");
        if (resolver != route.end() && resolver->is_string() && !known(dns_tags, *resolver)) {
            reason = "route: default domain resolver not found: " + resolver->get<std::string>();
            return false;
        }
    }
    return true;
}

std::optional<Config> load_config(const std::string& text, std::string& reason) {
    // The last argument turns exceptions off, so bad input comes back as a discarded value that
    // has to be tested for.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        reason = "configuration is not valid JSON";
        return std::nullopt;
    }
    if (!check_config(doc, reason)) return std::nullopt;

    Config cfg;
    if (doc.contains("log") && doc["log"].is_object() && doc["log"].contains("level") && doc["log"]["level"].is_string()) {
        std::string level = doc["log"]["level"].get<std::string>();
        cfg.debug = level == "debug" || level == "trace";
    }
    if (doc.contains("inbounds")) {
        for (const json& in : doc["inbounds"]) {
            Listener l;
            l.tag = in.value("tag", std::string());
            // A field written as null keeps its default, as in the engine.
            l.address = in.contains("listen") && in["listen"].is_string() ? in["listen"].get<std::string>() : "127.0.0.1";
            if (in.contains("listen_port")) port_of(in["listen_port"], l.port);
            cfg.listeners.push_back(l);
        }
    }
    // This is stricter than check_config: a document without inbounds can pass the check and still
    // not load.
    if (cfg.listeners.empty()) {
        reason = "no inbound to listen on";
        return std::nullopt;
    }

    // This points into the local document, so what is needed from it is copied into the Config
    // before the function returns.
    const json* out = nullptr;
    std::string final_tag;
    if (doc.contains("route") && doc["route"].is_object() && doc["route"].contains("final") &&
        doc["route"]["final"].is_string()) {
        final_tag = doc["route"]["final"].get<std::string>();
        // Tags are unique across the two sections, so the order of the lookups cannot change which
        // entry is found.
        out = find_tag(doc, "outbounds", final_tag);
        if (!out) out = find_tag(doc, "endpoints", final_tag);
    } else if (doc.contains("outbounds") && !doc["outbounds"].empty()) {
        // With no final route, or one written as null, the first outbound is used. Endpoints are
        // not considered in this case.
        out = &doc["outbounds"][0];
    }
    if (!out) {
        reason = "no outbound to route to";
        return std::nullopt;
    }
    Upstream& up = cfg.upstream;
    up.tag = out->value("tag", std::string());
    up.type = (*out)["type"].get<std::string>();
    // The type is tested as well as the presence, so a field written as null leaves the default in
    // place.
    if (out->contains("server") && (*out)["server"].is_string()) up.server = (*out)["server"].get<std::string>();
    if (out->contains("server_port")) port_of((*out)["server_port"], up.port);
    if (out->contains("username") && (*out)["username"].is_string())
        up.username = (*out)["username"].get<std::string>();
    if (out->contains("password") && (*out)["password"].is_string())
        up.password = (*out)["password"].get<std::string>();
    up.detoured = out->contains("detour");
    // A missing version or "5" leaves the type as "socks". Version "4" makes it "socks4", and a
    // version that is not a string makes it "socks?", so neither is taken for a plain version 5
    // upstream.
    if (up.type == "socks" && out->contains("version") &&
        !((*out)["version"].is_string() && (*out)["version"].get<std::string>() == "5")) {
        // SOCKS4 upstreams carry no credentials; this engine speaks only 5.
        up.type = "socks" + ((*out)["version"].is_string() ? (*out)["version"].get<std::string>() : "?");
    }
    return cfg;
}

}  // namespace standin
