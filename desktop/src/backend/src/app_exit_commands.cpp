#include "app_exit_commands.hpp"

#include "backend/answers.hpp"
#include "backend/keyfiles.hpp"
#include "base/lossy_utf8.hpp"
#include "engine/probe.hpp"
#include "exit/channel.hpp"
#include "ipc/records.hpp"
#include "texts/translate.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

void RealBackend::store_identity_summary(const std::string& path, std::string content,
                                         const keyfiles::KeyFileSummary& summary) {
    lock_state()->staged_exit = StagedKeyExit{summary.expires, path, std::move(content), summary.name};
}

namespace exit_cmd {

constexpr auto kExitTimeout = 300s;

namespace {

std::optional<std::string> non_empty_text(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether a daemon may take the exit now: known to answer, or its socket
// accepts a connection.
bool daemon_reachable(RealBackend& b) {
    if (b.lock_state()->daemon_up) return true;
    return DaemonClient::connect(b.config().socket_path).ok();
}

// A daemon that answers but holds no install: the exit waits for the install.
bool not_installed(const DaemonError& e) {
    return e.kind == DaemonError::Kind::Rpc && e.rpc.detail && *e.rpc.detail == "NOT_INSTALLED";
}

// After a command the daemon answered, the page gets the daemon's state as it
// is now: the copy held from before the command still names the old exit.
void send_daemon_state(RealBackend& b) { b.emit("state:changed", b.fetch_state()); }

// An exit the daemon took replaces one staged earlier, which would otherwise
// be handed over at the next install and undo the user's later choice.
void forget_staged_if_taken(RealBackend& b, const json& result) {
    if (answer::result_ok(result)) b.lock_state()->staged_exit.reset();
}

// Before the install the app is not fenced and can ask the user's proxy
// itself, as the daemon's probe does, so that a wrong password or a dead
// port is told at once rather than when isolation starts.
constexpr auto kProbeTimeout = 8s;

std::optional<ErrorCode> proxy_refusal(const RealBackend& b, const UserProxy& proxy) {
    const auto& target = b.config().probe_target;
    const std::string host = target ? target->host : std::string(probe::claude_api_host());
    const std::uint16_t port = target ? target->port : 443;
    switch (probe::probe_proxy_direct(proxy, host, port, kProbeTimeout)) {
        case ProbeOutcome::Reachable: return std::nullopt;
        case ProbeOutcome::AuthRejected: return ErrorCode::ProxyAuthRejected;
        case ProbeOutcome::Unreachable: break;
    }
    return ErrorCode::ProxyUnreachable;
}

std::string error_code_name(const DaemonError& e) {
    return e.kind == DaemonError::Kind::Rpc ? std::string(to_string(e.rpc.code)) : "DAEMON_NOT_RUNNING";
}

}  // namespace

CallResult set_proxy(RealBackend& b, const json& args) {
    const std::string url = text_or_empty(args, "url");
    const auto user = non_empty_text(args, "user");
    const auto pass = non_empty_text(args, "pass");
    // A refusal keeps the parser's code as its detail, which the interface
    // words (an insecure transport, a pin, a kind of link the engine lacks);
    // the class stays the one code for an address that cannot be used.
    const auto invalid = [](const std::string& reader_code) {
        return ordered_json{{"ok", false}, {"error_code", "PROXY_URL_INVALID"}, {"detail", reader_code}};
    };
    auto parsed = channel::parse(url, user, pass, std::nullopt);
    if (!parsed) return invalid(parsed.error());
    std::string name;
    std::optional<UserProxy> own_proxy;
    if (auto* link = std::get_if<Tunnel>(&*parsed)) {
        name = link->display_name();  // credentials belong to the link itself
    } else {
        own_proxy = std::get<UserProxy>(std::move(*parsed));
        name = own_proxy->host.server();
    }

    if (daemon_reachable(b)) {
        auto sent = b.daemon_call(Command::ExitSetProxy,
                                  json{{"url", url}, {"user", answer::optional_text_value(user)},
                                       {"pass", answer::optional_text_value(pass)}},
                                  kExitTimeout);
        if (sent) {
            forget_staged_if_taken(b, *sent);
            send_daemon_state(b);
            return std::move(*sent);
        }
        if (!not_installed(sent.error())) return answer::daemon_failure(sent.error());
    }
    if (own_proxy) {
        if (auto refused = proxy_refusal(b, *own_proxy)) return ordered_json{{"ok", false}, {"error_code", to_string(*refused)}};
    }
    b.lock_state()->staged_exit = StagedProxyExit{user, pass, url, std::move(name)};
    b.emit_state_changed();
    // A share link only the engine can speak: kept for the install, and the
    // answer says it was not tried.
    if (!own_proxy) return ordered_json{{"ok", true}, {"error_code", nullptr}, {"tried", false}};
    return ordered_json{{"ok", true}, {"error_code", nullptr}};
}

CallResult import_key(RealBackend& b, const json& args) {
    const std::string path = text_or_empty(args, "path");
    if (path.empty()) return keyfiles::import_failure(ErrorCode::KeyNameInvalid);

    constexpr std::string_view kOp = "exit.import_key";
    b.progress(kOp, 10, copy::translate(b.language(), "exit.key.checking"));
    auto loaded = keyfiles::load_identity_file(path, keyfiles::local_date(b.now()));
    if (!loaded) {
        b.progress(kOp, 100, "");
        return keyfiles::import_failure(keyfiles::classify_identity_error(loaded.error()), loaded.error());
    }

    std::optional<ordered_json> answer;
    bool asked_daemon = false;
    if (daemon_reachable(b)) {
        auto sent = b.daemon_call(Command::ExitImportKey,
                                  json{{"path", path}, {"content", text::utf8_lossy(loaded->content)}}, kExitTimeout);
        asked_daemon = sent || !not_installed(sent.error());
        if (sent) {
            forget_staged_if_taken(b, *sent);
            answer = std::move(*sent);
        } else if (!not_installed(sent.error())) {
            answer = ordered_json{{"ok", false}, {"error_code", error_code_name(sent.error())}, {"name", nullptr},
                                  {"expires", nullptr}};
        }
    }
    if (!answer) {
        // Kept for the install; only the engine can try a key file.
        b.store_identity_summary(path, loaded->content, *loaded);
        answer = ordered_json::parse(ExitImportKeyResp{true, loaded->name, loaded->expires, std::nullopt}.to_text());
        (*answer)["tried"] = false;
    }
    b.progress(kOp, 100, "");
    if (asked_daemon) {
        send_daemon_state(b);
    } else {
        b.emit_state_changed();
    }
    return std::move(*answer);
}

CallResult detect_files(RealBackend& b, const json&) {
    return keyfiles::detect_files(b.config().home, keyfiles::local_date(b.now()));
}

CallResult reconnect(RealBackend& b, const json&) { return b.cmd_exit_reconnect(); }

}  // namespace exit_cmd

ordered_json RealBackend::cmd_exit_reconnect() {
    // The daemon's own "protect.on" brings the exit up again; no precheck
    // of the Claude install runs for it.
    constexpr std::string_view kOp = "exit.reconnect";
    progress(kOp, 40, copy::translate(language(), "detail.reconnecting"));
    ordered_json out = daemon_call_json(Command::ProtectOn, json{{"session_minutes", nullptr}}, exit_cmd::kExitTimeout);
    progress(kOp, 100, "");
    emit("state:changed", fetch_state());
    return out;
}

}  // namespace vorlo
