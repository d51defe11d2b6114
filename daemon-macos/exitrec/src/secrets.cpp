/*
 * Stores the secret of the chosen exit on disk and turns it back into a value the engine can be
 * configured from. There are two possible files, one for a key file and one for a proxy URL with
 * its login, and each writer removes the other's file once its own is in place. load_exit reads
 * them back, giving the key file precedence, and parses the text into a LoadedExit, which
 * render_candidate then hands to the renderer for its type. Wiped and the guard in
 * ProxySecret::parse overwrite secret text when their scope ends, early returns included.
 */
#include "daemon-macos/exitrec/secrets.hpp"

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "engine/render_identity.hpp"
#include "engine/render_tunnel.hpp"
#include "exit/channel.hpp"
#include "exit/proxy.hpp"
#include "exit/tunnel.hpp"
#include "ipc/install_id.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kDirMode = 0700;
constexpr std::uint32_t kSecretMode = 0600;

// Overwrites every string a parsed or built document holds, so the secret
// it carried does not linger in freed memory. Documents come from
// strict_json (depth-limited) or are built flat here, so recursion is bounded.
template <class J>
void wipe_json(J& v) {
    if (v.is_string()) {
        // get_ref reaches the string inside the document itself; a get<std::string>() here would
        // wipe a copy and leave the original.
        wipe_string(v.template get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& child : v) wipe_json(child);
    }
}

// Holds a std::string with a secret and wipes it on every way out.
struct Wiped {
    std::string text;
    ~Wiped() { wipe_string(text); }
};

// Absent and null both succeed with an empty optional, a string succeeds with its text, and
// another type fails. The error names the key but not the value found there, so it can be shown
// without giving a secret away.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return err(std::string("invalid type for member `") + key + "`: expected a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

ExitLoadError load_error(ExitLoadError::Kind kind, std::string text) { return ExitLoadError{kind, std::move(text)}; }

}  // namespace

Result<std::string> ProxySecret::to_json() const {
    // dump() throws on text that is not UTF-8, so the check comes first and turns bad input into
    // an ordinary error. A user of "\xff" ends here, before anything is written.
    if (!text::valid_utf8(url.expose()) || (user && !text::valid_utf8(*user)) ||
        (pass && !text::valid_utf8(pass->expose())))
        return err("proxy secret text is not UTF-8");
    // ordered_json keeps insertion order, so the members come out as url, user, pass. An absent
    // user or password is written as null, not left out.
    ordered_json v = ordered_json::object();
    v["url"] = url.expose();
    v["user"] = user ? ordered_json(*user) : ordered_json(nullptr);
    v["pass"] = pass ? ordered_json(pass->expose()) : ordered_json(nullptr);
    std::string out = v.dump();
    // This clears the built document only. The returned text still holds the secret, and
    // write_proxy_secret puts it in a Wiped for that reason.
    wipe_json(v);
    return out;
}

Result<ProxySecret> ProxySecret::parse(std::string_view bytes) {
    auto doc = strict_json::parse(bytes);
    if (!doc) return err("proxy.json is not valid JSON: " + strict_json::describe(doc.error()));
    struct WipeDoc {
        json& d;
        // The guard refers to the document and is declared after it, so it is destroyed first and
        // wipes strings that still exist.
        ~WipeDoc() { wipe_json(d); }
    } guard{*doc};
    if (!doc->is_object()) return err("proxy.json is not a JSON object");

    auto url = doc->find("url");
    // Only `url` is required. Members other than url, user and pass are not looked at, so an
    // unknown one does no harm.
    if (url == doc->end()) return err("missing member `url`");
    if (!url->is_string()) return err("invalid type for member `url`: expected a string");
    auto user = VORLO_TRY(optional_text(*doc, "user"));
    // The password is wiped where it lies, never moved out of its result.
    auto pass = optional_text(*doc, "pass");
    if (!pass) return err(pass.error());

    ProxySecret s;
    s.url = Secret(url->get_ref<const std::string&>());
    s.user = std::move(user);
    if (*pass) {
        s.pass = Secret(**pass);
        // The guard covers the document, not the copy optional_text made, so that copy is wiped by
        // hand.
        wipe_string(**pass);
    }
    return s;
}

namespace exit {

std::filesystem::path secrets_dir(const Layout& layout) { return layout.secret_proxy().parent_path(); }
std::filesystem::path tcp_carriers_file(const Layout& layout) { return layout.state_dir() / "tcp-carriers.txt"; }

// A failure on the state directory returns before the secrets directory is touched. Both writers
// call this first, so they also work on a machine where neither directory exists yet.
Result<void, Fail> ensure_secrets_dir(Sys& sys, const Layout& layout) {
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), kDirMode, Owner::root_wheel()));
    return sys.ensure_dir(secrets_dir(layout), kDirMode, Owner::root_wheel());
}

// The order matters. If building or writing the new file fails, the old key file is still there
// and stays the exit in use. Since load_exit prefers the key file, the new proxy takes effect only
// once the removal has succeeded.
Result<void, Fail> write_proxy_secret(Sys& sys, const Layout& layout, std::string_view url,
                                      std::optional<std::string_view> user,
                                      std::optional<std::string_view> password) {
    VORLO_TRY_VOID(ensure_secrets_dir(sys, layout));
    ProxySecret secret;
    secret.url = Secret(url);
    if (user) secret.user = std::string(*user);
    if (password) secret.pass = Secret(*password);
    auto bytes = secret.to_json();
    if (!bytes) return unexpected(Fail("PROXY_SECRET_WRITE_FAILED", bytes.error()));
    Wiped text{std::move(*bytes)};
    VORLO_TRY_VOID(sys.write_atomic(layout.secret_proxy(), text.text, kSecretMode, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.remove_file(layout.secret_identity()));
    sys.step("own proxy stored in the root-only secrets directory");
    return {};
}

// The bytes are stored exactly as given, without parsing; load_exit is where a bad key file is
// reported. Once the write succeeds the key file wins, even if removing the proxy file then fails.
Result<void, Fail> write_identity_secret(Sys& sys, const Layout& layout, std::string_view bytes) {
    VORLO_TRY_VOID(ensure_secrets_dir(sys, layout));
    VORLO_TRY_VOID(sys.write_atomic(layout.secret_identity(), bytes, kSecretMode, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.remove_file(layout.secret_proxy()));
    sys.step("key file stored in the root-only secrets directory");
    return {};
}

Result<Secret, Fail> read_key_file(const Sys& sys, const std::filesystem::path& path) {
    // A relative path would be resolved against the working directory of this process, not that of
    // the user who named the file.
    if (!path.is_absolute()) return unexpected(fail_path("USER_FILE_PATH_RELATIVE", path));
    VORLO_TRY(std::string bytes, sys.read_user_file(path, kKeyFileLimit));
    Wiped held{std::move(bytes)};
    return Secret(held.text);
}

std::vector<TcpCarrier> read_tcp_carriers(const Sys& sys, const Layout& layout, const Ipv4Addr& server) {
    auto text = sys.read_string(tcp_carriers_file(layout));
    // A failed read counts as having no carriers, so a key file still loads without them.
    if (!text) return {};
    Wiped held{std::move(*text)};  // the rows carry the carriers' user ids
    return identity::parse_tcp_carriers(held.text, server);
}

Result<std::optional<LoadedExit>, ExitLoadError> load_exit(const Sys& sys, const Layout& layout,
                                                           const CivilDate& today,
                                                           const std::optional<std::string>& recorded_name) {
    using Kind = ExitLoadError::Kind;
    const auto receipt = status::read_receipt(sys, layout);
    // The parsers get the port the engine listens on so that they can refuse an exit pointing back
    // at it.
    const std::uint16_t port = receipt ? receipt->port : layout::default_port(layout.id());

    if (sys.is_regular_file(layout.secret_identity())) {
        auto read = sys.read(layout.secret_identity());
        if (!read) return unexpected(load_error(Kind::Io, read.error().text));
        Wiped bytes{std::move(*read)};
        // Text that is not UTF-8 skips the WireGuard test and goes to the identity parser, so it
        // is reported as an Identity error.
        if (text::valid_utf8(bytes.text) && tunnel::is_wg_quick(bytes.text)) {
            // The parser takes the tunnel's name from a file name, so one is made up: "office"
            // becomes "office.conf" and yields a tunnel named office.
            const std::string file = recorded_name.value_or("WireGuard") + ".conf";
            auto t = tunnel::parse_wg_quick(file, bytes.text, port);
            if (!t) return unexpected(load_error(Kind::Proxy, t.error()));
            return std::optional<LoadedExit>(LoadedExit{std::move(*t)});
        }
        auto id = identity::parse_identity("identity.conf", bytes.text, today);
        if (!id) return unexpected(load_error(Kind::Identity, id.error()));
        KeyFileExit key{std::move(*id), {}};
        // Carrier rows name the server the key file's WireGuard peer is at.
        key.carriers = read_tcp_carriers(sys, layout, key.identity.wireguard.endpoint_ip);
        return std::optional<LoadedExit>(LoadedExit{std::move(key)});
    }

    if (sys.is_regular_file(layout.secret_proxy())) {
        auto read = sys.read(layout.secret_proxy());
        if (!read) return unexpected(load_error(Kind::Io, read.error().text));
        Wiped bytes{std::move(*read)};
        auto secret = ProxySecret::parse(bytes.text);
        if (!secret) return unexpected(load_error(Kind::Proxy, secret.error()));
        // These are views into `secret`, which must outlive the call to channel::parse below.
        std::optional<std::string_view> user, pass;
        if (secret->user) user = *secret->user;
        if (secret->pass) pass = secret->pass->expose();
        auto parsed = channel::parse(secret->url.expose(), user, pass, port);
        if (!parsed) return unexpected(load_error(Kind::Proxy, parsed.error()));
        if (auto* t = std::get_if<Tunnel>(&*parsed)) return std::optional<LoadedExit>(LoadedExit{std::move(*t)});
        return std::optional<LoadedExit>(LoadedExit{std::get<UserProxy>(std::move(*parsed))});
    }
    return std::optional<LoadedExit>();
}

Result<RenderedConfig> render_candidate(const LoadedExit& loaded, const Mode& mode,
                                        const std::optional<std::string>& interface_name,
                                        std::uint16_t engine_port, std::optional<std::uint32_t> hy2_up_mbps,
                                        SingBoxVersion version) {
    RenderParams params;
    params.hy2_up_mbps = hy2_up_mbps.value_or(kDefaultHy2Mbps);
    params.version = version;
    params.port = engine_port;
    if (const auto* key = std::get_if<KeyFileExit>(&loaded)) {
        std::optional<TcpCarrier> carrier;
        // The first carrier row is the one used. With no rows the renderer gets an empty optional
        // and refuses the TCP modes itself.
        if (!key->carriers.empty()) carrier = key->carriers.front();
        return render::render_identity(key->identity, mode, interface_name, carrier, params);
    }
    // Key files have returned above, so this covers the two remaining types: neither has a mode
    // other than Proxy.
    if (mode.kind() != Mode::Kind::Proxy) return err("RENDER_MODE_UNAVAILABLE");
    if (const auto* p = std::get_if<UserProxy>(&loaded)) return render::render_proxy(*p, params);
    return render::render_tunnel(std::get<Tunnel>(loaded), params);
}

}  // namespace exit
}  // namespace vorlo
