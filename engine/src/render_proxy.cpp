#include "engine/render.hpp"

#include "base/fail.hpp"

namespace vorlo::render {

Result<RenderedConfig> render_proxy(const UserProxy& proxy, const RenderParams& params) {
    auto skeleton = VORLO_TRY(base(params));
    Document doc = std::move(skeleton);

    const std::string server = proxy.host.server();
    Document upstream;
    if (proxy.scheme == ProxyScheme::Http) {
        upstream = http_outbound(server, proxy.port);
    } else {
        upstream = Document::object();
        upstream["server"] = server;
        upstream["server_port"] = proxy.port;
        upstream["tag"] = kUpstreamTag;
        upstream["type"] = "socks";
        upstream["version"] = "5";
    }

    std::vector<Secret> secrets;
    if (proxy.user) upstream["username"] = *proxy.user;
    if (proxy.password) {
        upstream["password"] = proxy.password->expose();
        secrets.push_back(*proxy.password);
    }

    if (proxy.host.is_hostname()) {
        Document dns_server = Document::object();
        dns_server["tag"] = kLocalDnsTag;
        dns_server["type"] = "local";
        doc["dns"] = Document{{"servers", Document::array({dns_server})}};
        doc["route"]["default_domain_resolver"] = kLocalDnsTag;
    }
    doc["outbounds"] = Document::array({std::move(upstream)});
    return finish(std::move(doc), std::move(secrets), Mode(Mode::Kind::Proxy), params.port);
}

}  // namespace vorlo::render
