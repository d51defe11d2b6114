// The commands that give the daemon its exit ("exit.set_proxy",
// "exit.import_key") and list the routes of the current one. The URL, the
// credentials and the key file's bytes go only to the secret writers: log
// lines carry parser codes, the exit's name and the engine port, and what the
// client chose (a path, a name) only cut to rpc::log_value's length.
#include <functional>
#include <utility>

#include "base/text.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "exit/channel.hpp"
#include "exit/identity.hpp"
#include "exit/tunnel.hpp"

namespace vorlo {

namespace {

std::optional<std::string_view> text_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// `reader_code` is the parser's code for a file it refused, which the
// interface words (a WireGuard file with two peers is not "not a key file").
nlohmann::json import_refused(ErrorCode code, std::optional<std::string> reader_code = std::nullopt) {
    return ExitImportKeyResp{false, {}, {}, code, std::move(reader_code)}.to_value();
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_exit_set_proxy(const nlohmann::json& args) {
    const std::uint16_t port = receipt->port;
    const std::string_view url = text_arg(args, "url").value_or("");
    const auto user = text_arg(args, "user");
    const auto pass = text_arg(args, "pass");

    auto parsed = channel::parse(url, user, pass, port);
    if (!parsed) {
        log("set_proxy: refused (" + parsed.error() + ")");
        // The class stays the one code; the detail names what was refused.
        return nlohmann::json{
            {"ok", false}, {"error_code", to_string(ErrorCode::ProxyUrlInvalid)}, {"detail", parsed.error()}};
    }

    LoadedExit next = std::visit([](auto&& c) { return LoadedExit{std::move(c)}; }, std::move(*parsed));
    auto taken = take_exit(std::move(next), [&] { return exit::write_proxy_secret(sys, layout, url, user, pass); });
    if (!taken) return unexpected(std::move(taken.error()));
    if (taken->stored) log("set_proxy: own channel " + rpc::log_value(exit_record.name.value_or("")) + " stored");
    std::optional<RpcError> failed = std::move(taken->failed);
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
    if (!taken->tried) answer["tried"] = false;
    return answer;
}

Result<nlohmann::json, RpcError> Core::cmd_exit_import_key(const nlohmann::json& args) {
    const std::uint16_t port = receipt->port;
    emit_progress(ProgressStep::KeyCheck);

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
            return import_refused(ErrorCode::KeyInvalidSignature, wg.error());
        }
        next.emplace(std::move(*wg));
    } else {
        log("import_key: refused (" + id.error() + ")");
        pending.reset();
        return import_refused(key_file_refusal(id.error()), id.error());
    }

    emit_progress(ProgressStep::KeySave);
    // Path selection happens inside the bring-up, which is also the trial of
    // a new exit while one is in use.
    emit_progress(ProgressStep::KeyRoute);
    auto taken = take_exit(std::move(*next), [&] { return exit::write_identity_secret(sys, layout, content); });
    if (!taken) return unexpected(std::move(taken.error()));
    if (taken->stored) {
        log("import_key: key file for " + rpc::log_value(exit_record.name.value_or("")) + " accepted (port " +
            std::to_string(port) + ")");
    }
    std::optional<ErrorCode> failed;
    if (taken->failed) failed = taken->failed->code;
    emit_progress(ProgressStep::KeyEngine);
    pending.reset();
    drain_steps();
    // A key file not taken names nothing: the record is still the old exit's.
    auto answer = taken->stored ? ExitImportKeyResp{!failed, exit_record.name, exit_record.expires, failed}.to_value()
                                : import_refused(*failed);
    if (taken->stored && !taken->tried) answer["tried"] = false;
    emit_state_if_changed();
    return answer;
}

Result<Core::TakenExit, RpcError> Core::take_exit(LoadedExit next,
                                                   const std::function<Result<void, Fail>()>& store_secret) {
    // A user proxy is asked directly first, with protection off as well, so
    // that a refusal leaves the running engine and the stored exit alone
    // rather than being stored as if it worked.
    const std::string name = rpc::log_value(exit::record_for(next).name.value_or(""));
    auto refused = [&](RpcError why) {
        log("exit: new channel " + name + " not taken (" + why.detail.value_or(std::string(to_string(why.code))) +
            (loaded_exit ? "); the current one stays" : "); nothing stored"));
        return TakenExit{false, std::move(why)};
    };
    const auto* proxy = std::get_if<UserProxy>(&next);
    if (proxy && (!fence.enabled || loaded_exit)) {
        switch (network->probe_proxy(*proxy)) {
            case ProbeOutcome::AuthRejected:
                return refused(RpcError(ErrorCode::ProxyAuthRejected, "PROXY_AUTH_REJECTED"));
            case ProbeOutcome::Unreachable:
                return refused(RpcError(ErrorCode::ProxyUnreachable, "PROXY_UNREACHABLE"));
            case ProbeOutcome::Reachable: break;
        }
    }

    // With protection off, or nothing in use, the exit is stored first and
    // brought up (when protection is on) afterwards.
    if (!fence.enabled || !loaded_exit) {
        if (engine) engine->stop();
        withdraw_pass();
        if (auto stored = store_secret(); !stored) return unexpected(daemon::internal(stored.error()));
        exit_record = exit::record_for(next);
        if (auto written = exit::write_record(sys, layout, exit_record); !written) {
            return unexpected(daemon::internal(written.error()));
        }
        const bool tried = fence.enabled || proxy != nullptr;
        loaded_exit = std::move(next);
        told_fault.reset();
        TakenExit taken{true, std::nullopt, tried};
        if (fence.enabled) {
            if (auto up = bring_up_exit(true); !up) taken.failed = std::move(up.error());
        }
        return taken;
    }

    // An exit in use is replaced only by one that came up. The trial runs the new exit in the one engine on the engine port: the
    // secret on disk stays the old one until the new exit answered, so a
    // daemon killed meanwhile starts again on the old exit (the start-up
    // repair makes the record follow the secret).
    LoadedExit old_exit = std::move(*loaded_exit);
    ExitRecord old_record = exit_record;
    loaded_exit = std::move(next);
    exit_record = exit::record_for(*loaded_exit);
    withdraw_pass();
    auto restore = [&](RpcError why) {
        loaded_exit = std::move(old_exit);
        exit_record = std::move(old_record);
        if (auto written = exit::write_record(sys, layout, exit_record); !written) {
            log("exit: the current channel's record not written back: " + written.error().display());
        }
        if (auto back = bring_up_exit(false); !back) {
            const RpcError& e = back.error();
            log("exit: the current channel did not come back (" + e.detail.value_or(std::string(to_string(e.code))) + ")");
        }
        return refused(std::move(why));
    };
    if (auto up = bring_up_exit(true); !up) return restore(std::move(up.error()));
    if (auto stored = store_secret(); !stored) {
        restore(daemon::internal(stored.error()));
        return unexpected(daemon::internal(stored.error()));
    }
    if (auto written = exit::write_record(sys, layout, exit_record); !written) {
        return unexpected(daemon::internal(written.error()));
    }
    told_fault.reset();
    return TakenExit{true, std::nullopt};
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
