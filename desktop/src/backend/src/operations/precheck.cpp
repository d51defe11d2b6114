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
using namespace std::string_view_literals;

namespace {

// Runs a new scan on each call, so a second call sees what a switch has changed. No fix on the
// Entries row, or a fix of another kind, counts as false.
bool offers_switch(const health_scan::ScanRequest& request) {
    const HealthOutcome outcome = health_scan::run(request);
    const auto action = outcome.fix_for(HealthRowId::Entries);
    return action && std::holds_alternative<ReinstallOfficial>(*action);
}

// The first failure's reason of a health.fix answer, or empty.
std::string first_failure(const CallResult& answer) {
    // {"failed": [{"reason": "X"}]} gives "X". Empty also stands for an answer of another shape,
    // so it does not prove success.
    if (!answer || !answer->is_object()) return "";
    const auto failed = answer->find("failed");
    if (failed == answer->end() || !failed->is_array() || failed->empty()) return "";
    const json& first = failed->front();
    if (!first.is_object()) return "";
    const auto reason = first.find("reason");
    return reason != first.end() && reason->is_string() ? reason->get<std::string>() : "";
}

}  // namespace

// No value means protection may go on. A value means refusal, even if the text is empty, so
// callers must test for its presence and not its content.
std::optional<std::string> RealBackend::ensure_official_claude() {
    const Language lang = settings_.language();
    health_scan::ScanRequest request = health::scan_request(*this, true);
    // The scan asks for the public address only when full is set, so this check sends no such
    // request.
    request.full = false;
    if (!offers_switch(request)) return std::nullopt;

    progress(kProtectOnOp, 10,
             language::pick(lang, "Claude Code 不是官方安装的，正在换成官方最新版…"sv,
                            "Claude Code is not the official install; switching to the official latest…"sv));
    const CallResult fixed = cmd_health_fix(json{{"item_id", "entries"}});
    // The new scan decides, not the answer of the fix: a fix that reported a failure still passes
    // if no switch is offered any more.
    if (offers_switch(request)) return first_failure(fixed);

    progress(kProtectOnOp, 25, language::pick(lang, "已换成官方版，开始隔离"sv, "Official version in place; starting isolation"sv));
    return std::nullopt;
}

// The reason reaches only the emitted error event, with general words in its place when it is
// empty. The returned JSON is the same for each refusal, and the progress is brought to 100 so
// that the operation started by ensure_official_claude does not stay open.
json RealBackend::refuse_protect_on(const std::string& reason) {
    const Language lang = settings_.language();
    const std::string detail =
        reason.empty()
            ? std::string(language::pick(lang, "Claude Code 不是官方安装的，必须换成官方最新版才能隔离；自动更换没有完成"sv,
                                         "Claude Code is not the official install and must be replaced before "
                                         "isolation; the automatic switch did not finish"sv))
            : std::string(language::pick(lang, "必须换成官方版的 Claude Code 才能隔离；自动更换没有完成："sv,
                                         "Claude Code must be the official install before isolation; the automatic "
                                         "switch did not finish: "sv)) +
                  thorough::failure_words(language(), reason);
    // Its own texts, not the shared ones of CONFIG_INVALID.
    Action view{ActionId::View, std::string(language::pick(lang, "去看检测"sv, "Open the check"sv))};
    emit("error", ErrorEvent::make(ErrorCode::ConfigInvalid, language::pick(lang, "还不能隔离"sv, "Can't isolate yet"sv),
                                   detail, std::move(view))
                      .to_value());
    progress(kProtectOnOp, 100, "");
    return json{{"ok", false}, {"error_code", "CONFIG_INVALID"}, {"detail", "ENVIRONMENT_NOT_READY"}};
}

}  // namespace vorlo
