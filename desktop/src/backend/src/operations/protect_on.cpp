// "protect.on": turn protection on through the daemon, or install the
// daemon first when none is there, with one administrator prompt.
#include "app_files.hpp"
#include "backend/answers.hpp"
#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "os/unix_time.hpp"
#include "texts/translate.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

bool failed_object(const json& v) {
    if (!v.is_object()) return false;
    const auto ok = v.find("ok");
    return ok != v.end() && *ok == json(false);
}

}  // namespace

void RealBackend::record_install(const InstallReport& report) {
    {
        auto s = lock_state();
        s->local_port = report.port;
        s->uninstalled = false;
    }
    InstallRecord record{report.port, report.gid, report.warnings, report.steps, os::unix_now()};
    // One plain write; a record that cannot be written is not an install failure.
    (void)app_files::write_whole(config_.data_dir / "install.json", record.to_text());
}

CallResult RealBackend::cmd_protect_on(const json&) {
    const Language lang = settings_.language();

    if (DaemonClient::connect(config_.socket_path)) {
        if (auto reason = ensure_official_claude()) return refuse_protect_on(*reason);
        auto on = daemon_call(Command::ProtectOn, json{{"session_minutes", nullptr}}, 300s);
        if (on) {
            json handed = apply_staged_exit();
            // The daemon's own state after the change, not the copy from before.
            emit("state:changed", fetch_state());
            if (failed_object(handed)) return handed;
            return std::move(*on);
        }
        const auto& e = on.error();
        const bool not_installed = e.kind == DaemonError::Kind::Rpc && e.rpc.detail == "NOT_INSTALLED";
        // Answers list their keys sorted, as every answer the app assembles.
        if (!not_installed) return json(answer::daemon_failure(e));
    }

    if (!lock_state()->staged_exit) {
        // An install whose daemon does not answer: the service is the reason,
        // not the channel (launchd, or the app in the fake-root mode, starts
        // it again).
        if (mode_.daemon_installed() && !lock_state()->uninstalled)
            return answer::failure("DAEMON_NOT_RUNNING", "NOT_ANSWERING");
        // Nothing to protect through until the user has given an exit.
        return json{{"ok", false}, {"error_code", "PROXY_UNREACHABLE"}};
    }
    const bool retire = lock_state()->retire_legacy;
    auto plan = install::plan(*this, retire);
    if (!plan) return answer::failure("DAEMON_NOT_RUNNING", "USER_UNKNOWN");

    emit_consent("system_password", copy::translate(language(), "consent.system_password"));
    progress(kProtectOnOp, 5, language::pick(lang, "等待系统授权…"sv, "Waiting for system permission…"sv));
    auto ran = install::run_privileged(*plan, false, mode_);

    auto end_progress = [&] { progress(kProtectOnOp, 100, ""); };
    auto fail = [&](ErrorCode event, std::optional<Action> action, json answer) -> CallResult {
        end_progress();
        emit_error(event, std::move(action));
        emit_state_changed();
        return answer;
    };
    if (!ran) {
        if (ran.error().cancelled())
            return fail(ErrorCode::PermissionDenied, std::nullopt, answer::failure("PERMISSION_DENIED", "USER_CANCELLED"));
        return fail(ErrorCode::DaemonNotRunning, std::nullopt, answer::failure("DAEMON_NOT_RUNNING", ran.error().code()));
    }
    const InstallReport& report = *ran;
    if (report.error_code == "V5_INSTALL_PRESENT") {
        lock_state()->retire_legacy = true;
        Action retry{ActionId::Retry, std::string(language::pick(lang, "停用旧版并继续"sv, "Retire it and continue"sv))};
        return fail(ErrorCode::LegacyInstallPresent, std::move(retry),
                    answer::failure("LEGACY_INSTALL_PRESENT", answer::optional_text_value(report.detail)));
    }
    if (report.status == "PLAN") {
        end_progress();
        emit_state_changed();
        json answer = answer::failure("DAEMON_NOT_RUNNING", "DRY_RUN");
        answer["dry_run"] = true;
        answer["steps"] = report.steps;
        return answer;
    }
    if (report.status != "PASS")
        return fail(ErrorCode::DaemonNotRunning, std::nullopt,
                    answer::failure("DAEMON_NOT_RUNNING", report.error_code.value_or("")));

    lock_state()->retire_legacy = false;
    record_install(report);

    progress(kProtectOnOp, 40, language::pick(lang, "正在启动保护…"sv, "Starting isolation…"sv));
    spawn_daemon_child(*plan);
    if (!wait_for_daemon(seams_.daemon_start_wait))
        return fail(ErrorCode::DaemonNotRunning, std::nullopt, answer::failure("DAEMON_NOT_RUNNING", "SOCKET_TIMEOUT"));
    ensure_subscriber();
    progress(kProtectOnOp, 60, copy::translate(language(), "ob.2.progress_key"));
    // A new daemon starts with protection on: no protect.on follows.
    json handed = apply_staged_exit();
    end_progress();
    emit("state:changed", fetch_state());
    if (failed_object(handed)) return handed;
    return json{{"ok", true}, {"error_code", nullptr}};
}

}  // namespace vorlo
