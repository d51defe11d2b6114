// Repair while no daemon answers: the daemon started again as the install
// starts it, then an answer that says what answers now.
#include <system_error>

#include "backend/health_fix.hpp"
#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "base/lossy_utf8.hpp"
#include "texts/translate.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// How long a daemon whose socket accepts has to answer a state.get before
// it counts as silent (a daemon that hangs keeps its socket open).
constexpr auto kAnswerWait = 3s;

// health.fix's keys (no row checked again) with what was found: "service"
// fixed once the daemon answers, else failed with the reason.
ordered_json service_answer(std::string_view started_by, bool answering, std::string code = "DAEMON_NOT_RUNNING",
                            std::string detail = "STILL_SILENT") {
    FixOutcome out;
    out.ok = answering;
    if (answering) {
        out.fixed.push_back("service");
    } else {
        out.error_code = std::move(code);
        out.detail = detail;
        out.failed.emplace_back("service", std::move(detail));
    }
    ordered_json value = out.to_value();
    value["service"] = ordered_json{{"answering", answering},
                                    {"started_by", started_by.empty() ? json(nullptr) : json(std::string(started_by))}};
    return value;
}

}  // namespace

std::optional<ordered_json> RealBackend::restart_silent_service() {
    if (DaemonClient::connect(config_.socket_path)) {
        auto asked = daemon_call(Command::StateGet, json::object(), kAnswerWait);
        if (asked || asked.error().kind == DaemonError::Kind::Rpc) return std::nullopt;
    }
    if (lock_state()->uninstalled) return std::nullopt;
    const bool job = mode_.daemon_installed();
    // Without its job, only an install the app made itself (its record) is
    // started again; anything else is the row's own repair of leftovers.
    std::error_code ec;
    if (!job && !fs::exists(config_.data_dir / "install.json", ec)) return std::nullopt;
    auto plan = install::plan(*this, false);
    if (!plan) return service_answer("", false, "DAEMON_NOT_RUNNING", "USER_UNKNOWN");

    std::string_view started_by;
    // The keeper's child that ends before it answers (refused, crashed)
    // ends the wait: it will not answer.
    std::function<bool()> gone;
    if (!job) {
        // The job is gone: the privileged install puts it back and starts
        // it, as protect-on's does.
        started_by = "install";
        emit_consent("system_password", copy::translate(language(), "consent.system_password"));
        auto ran = install::run_privileged(*plan, false, mode_);
        if (!ran) {
            if (ran.error().cancelled()) return service_answer(started_by, false, "PERMISSION_DENIED", "USER_CANCELLED");
            return service_answer(started_by, false, "DAEMON_NOT_RUNNING", ran.error().code());
        }
        if (ran->status == "PLAN") return service_answer(started_by, false, "DAEMON_NOT_RUNNING", "DRY_RUN");
        if (ran->status != "PASS")
            return service_answer(started_by, false, "DAEMON_NOT_RUNNING", ran->error_code.value_or(""));
        record_install(*ran);
        spawn_daemon_child(*plan);
        if (keeper_) gone = [this] { return !keeper_->child_pid(); };
    } else if (keeper_) {
        // As kickstart -k: a child that hangs is ended first.
        started_by = "keeper";
        keeper_->start(*plan);
        gone = [this] { return !keeper_->child_pid(); };
    } else if (auto command = mode_.launchd_restart()) {
        started_by = "launchd";
        emit_consent("system_password", copy::translate(language(), "consent.system_password"));
        command->env = os::current_environment();
        command->deadline = install::kRunDeadline;
        command->poll = 100ms;
        command->own_process_group = true;
        auto ran = process::run_checked(*command);
        if (!ran) {
            return service_answer(started_by, false, "DAEMON_NOT_RUNNING",
                                  ran.error().code + ":" + std::string(os::error_kind_name(ran.error().err)));
        }
        if (!ran->success) {
            if (install::prompt_cancelled(text::utf8_lossy(ran->err)))
                return service_answer(started_by, false, "PERMISSION_DENIED", "USER_CANCELLED");
            return service_answer(started_by, false, "DAEMON_NOT_RUNNING", "LAUNCHD_REFUSED");
        }
    } else {
        return std::nullopt;
    }

    // A socket that accepts is not yet an answer: one that hangs accepts too.
    const bool answering = wait_for_daemon(seams_.daemon_start_wait, gone) &&
                           daemon_call(Command::StateGet, json::object(), kAnswerWait).ok();
    if (answering) {
        ensure_subscriber();
        // The daemon's own state, asked now, before the answer: what the
        // window and the tray show is what was found.
        emit("state:changed", fetch_state());
    } else {
        emit_state_changed();
    }
    return service_answer(started_by, answering);
}

}  // namespace vorlo
