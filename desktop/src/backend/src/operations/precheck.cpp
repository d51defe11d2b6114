// The official-install precheck before protection goes on or resumes: the
// daemon fences only the official Claude Code, so another copy is switched to
// the official build first, or protection is refused.
#include <variant>

#include "backend/health_fix.hpp"
#include "backend/health_scan.hpp"
#include "backend/real_backend.hpp"
#include "backend/reinstall.hpp"

namespace vorlo {

using nlohmann::json;

namespace {

bool offers_switch(const health_scan::ScanRequest& request) {
    const HealthOutcome outcome = health_scan::run(request);
    const auto action = outcome.fix_for(HealthRowId::Entries);
    return action && std::holds_alternative<ReinstallOfficial>(*action);
}

// The first failure's reason of a health.fix answer, or empty.
std::string first_failure(const CallResult& answer) {
    if (!answer || !answer->is_object()) return "";
    const auto failed = answer->find("failed");
    if (failed == answer->end() || !failed->is_array() || failed->empty()) return "";
    const json& first = failed->front();
    if (!first.is_object()) return "";
    const auto reason = first.find("reason");
    return reason != first.end() && reason->is_string() ? reason->get<std::string>() : "";
}

}  // namespace

std::optional<std::string> RealBackend::ensure_official_claude() {
    const bool english = language() == "en";
    health_scan::ScanRequest request = real::scan_request(*this, true);
    request.full = false;
    if (!offers_switch(request)) return std::nullopt;

    progress(real::kProtectOnOp, 10,
             real::pick_text(english, "Claude Code 不是官方安装的，正在换成官方最新版…",
                             "Claude Code is not the official install; switching to the official latest…"));
    const CallResult fixed = cmd_health_fix(json{{"item_id", "entries"}});
    if (offers_switch(request)) return first_failure(fixed);

    progress(real::kProtectOnOp, 25, real::pick_text(english, "已换成官方版，开始隔离", "Official version in place; starting isolation"));
    return std::nullopt;
}

json RealBackend::refuse_protect_on(const std::string& reason) {
    const bool english = language() == "en";
    const std::string detail =
        reason.empty()
            ? real::pick_text(english, "Claude Code 不是官方安装的，必须换成官方最新版才能隔离；自动更换没有完成",
                              "Claude Code is not the official install and must be replaced before isolation; the "
                              "automatic switch did not finish")
            : real::pick_text(english, "必须换成官方版的 Claude Code 才能隔离；自动更换没有完成：",
                              "Claude Code must be the official install before isolation; the automatic switch did "
                              "not finish: ") +
                  thorough::failure_words(language(), reason);
    // Its own texts, not the shared ones of CONFIG_INVALID.
    Action view{ActionId::View, real::pick_text(english, "去看检测", "Open the check")};
    emit("error", ErrorEvent::make(ErrorCode::ConfigInvalid, real::pick_text(english, "还不能隔离", "Can't isolate yet"),
                                   detail, std::move(view))
                      .to_value());
    progress(real::kProtectOnOp, 100, "");
    return json{{"ok", false}, {"error_code", "CONFIG_INVALID"}, {"detail", "ENVIRONMENT_NOT_READY"}};
}

}  // namespace vorlo
