// The commands that give the daemon its exit ("exit.set_proxy",
// "exit.import_key") and list the routes of the current one. The URL, the
// credentials and the key file's bytes go only to the secret writers: log
// lines carry parser codes, the exit's name and the engine port, and what the
// client chose (a path, a name) only cut to rpc::log_value's length.
#include <utility>

#include "base/text.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "exit/identity.hpp"
#include "exit/tunnel.hpp"

namespace vorlo {

namespace {

constexpr const char* kImportOp = "exit.import_key";

std::optional<std::string_view> text_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

nlohmann::json import_refused(ErrorCode code) { return ExitImportKeyResp{false, {}, {}, code}.to_value(); }

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_exit_set_proxy(const nlohmann::json& args) {
    const std::uint16_t port = receipt->port;
    const std::string_view url = text_arg(args, "url").value_or("");
    const auto user = text_arg(args, "user");
    const auto pass = text_arg(args, "pass");

    auto channel = exit::parse_channel(url, user, pass, port);
    if (!channel) {
        log("set_proxy: refused (" + channel.error() + ")");
        return nlohmann::json{{"ok", false}, {"error_code", to_string(ErrorCode::ProxyUrlInvalid)}};
    }

    if (engine) engine->stop();
    withdraw_pass();
    if (auto stored = exit::write_proxy_secret(sys, layout, url, user, pass); !stored) {
        return unexpected(daemon::internal(stored.error()));
    }
    LoadedExit next = std::visit([](auto&& c) { return LoadedExit{std::move(c)}; }, std::move(*channel));
    exit_record = exit::record_for(next);
    if (auto written = exit::write_record(sys, layout, exit_record); !written) {
        return unexpected(daemon::internal(written.error()));
    }
    loaded_exit = std::move(next);
    log("set_proxy: own channel " + rpc::log_value(exit_record.name.value_or("")) + " stored");

    std::optional<RpcError> failed;
    if (fence.enabled) {
        if (auto up = bring_up_exit(true); !up) failed = std::move(up.error());
    }
    drain_steps();
    emit_state_if_changed();
    // Read straight from the failure: GCC 12 at -O3 takes an optional copy of
    // its code for uninitialized.
    nlohmann::json answer{{"ok", !failed},
                          {"error_code", failed ? nlohmann::json(to_string(failed->code)) : nlohmann::json()}};
    // The detail tells apart what one code covers (a busy engine port is
    // CONFIG_INVALID like a configuration the engine refused), so the
    // interface can say which it was.
    if (failed && failed->detail && !failed->detail->empty()) answer["detail"] = *failed->detail;
    return answer;
}

Result<nlohmann::json, RpcError> Core::cmd_exit_import_key(const nlohmann::json& args) {
    const std::uint16_t port = receipt->port;
    emit_progress(kImportOp, 10, "正在校验密钥文件");

    auto inputs = key_file_inputs(args);
    if (inputs.empty()) {
        pending.reset();
        return import_refused(ErrorCode::KeyNameInvalid);
    }
    // Only the first input is imported.
    KeyFileInput& input = inputs.front();
    if (!input.bytes) {
        // The text names the path the client gave.
        log("import_key: " + input.bytes.error().code + ": " + rpc::log_value(input.bytes.error().text));
        pending.reset();
        return import_refused(ErrorCode::KeyNameInvalid);
    }
    const std::string& content = input.bytes->expose();
    const std::string file_name = daemon::key_file_name(input.name);

    std::optional<LoadedExit> next;
    if (auto id = identity::parse_identity(file_name, content, today())) {
        KeyFileExit key{std::move(*id), {}};
        // Carrier rows name the server the key file's WireGuard peer is at.
        key.carriers = exit::read_tcp_carriers(sys, layout, key.identity.wireguard.endpoint_ip);
        next.emplace(std::move(key));
    } else if (text::valid_utf8(content) && tunnel::is_wg_quick(content)) {
        auto wg = tunnel::parse_wg_quick(file_name, content, port);
        if (!wg) {
            log("import_key: refused wg-quick file (" + wg.error() + ")");
            pending.reset();
            return import_refused(ErrorCode::KeyInvalidSignature);
        }
        next.emplace(std::move(*wg));
    } else {
        log("import_key: refused (" + id.error() + ")");
        pending.reset();
        return import_refused(key_file_refusal(id.error()));
    }

    emit_progress(kImportOp, 30, "正在保存密钥");
    if (engine) engine->stop();
    withdraw_pass();
    if (auto stored = exit::write_identity_secret(sys, layout, content); !stored) {
        return unexpected(daemon::internal(stored.error()));
    }
    exit_record = exit::record_for(*next);
    if (auto written = exit::write_record(sys, layout, exit_record); !written) {
        return unexpected(daemon::internal(written.error()));
    }
    loaded_exit = std::move(next);
    log("import_key: key file for " + rpc::log_value(exit_record.name.value_or("")) + " accepted (port " + std::to_string(port) +
        ")");

    emit_progress(kImportOp, 50, "正在选最快的线路…");
    std::optional<ErrorCode> failed;
    if (fence.enabled) {
        if (auto up = bring_up_exit(true); !up) failed = up.error().code;
    }
    emit_progress(kImportOp, 90, "正在启动引擎");
    pending.reset();
    drain_steps();
    auto answer = ExitImportKeyResp{!failed, exit_record.name, exit_record.expires, failed}.to_value();
    emit_state_if_changed();
    return answer;
}

Result<nlohmann::json, RpcError> Core::cmd_exit_list_routes() {
    bool hy2_carrier = false;
    bool tcp_carriers = false;
    if (loaded_exit) {
        if (const auto* key = std::get_if<KeyFileExit>(&*loaded_exit)) {
            hy2_carrier = key->identity.hy2.is_present();
            tcp_carriers = !key->carriers.empty();
        }
    }
    const bool direct_path =
        network->physical_interface(sys).has_value() || (exit_record.mode && exit_record.mode->starts_with("direct:"));
    const bool engine_running = engine && engine->state().is_running();
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : exit_record.route_rows(hy2_carrier, tcp_carriers, direct_path, engine_running, latency_ms)) {
        rows.push_back(row.to_value());
    }
    return rows;
}

}  // namespace vorlo
