#include "backend/answers.hpp"

namespace vorlo::answer {

using nlohmann::json;
using nlohmann::ordered_json;

json failure(std::string_view code, json detail) {
    return json{{"ok", false}, {"error_code", std::string(code)}, {"detail", std::move(detail)}};
}

ordered_json daemon_failure(const DaemonError& e) {
    ordered_json out = ordered_json::object();
    out["ok"] = false;
    out["error_code"] = e.kind == DaemonError::Kind::Rpc ? std::string(to_string(e.rpc.code)) : "DAEMON_NOT_RUNNING";
    out["detail"] = e.detail();
    return out;
}

bool result_ok(const json& result) {
    if (!result.is_object()) return false;
    const auto ok = result.find("ok");
    return ok != result.end() && *ok == json(true);
}

json optional_text_value(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace vorlo::answer
