#pragma once
// The one object the desktop shell holds: every command of the web interface,
// the state it shows and the settings go through it. RealBackend is its only
// implementation; the slots from on_ui_ready on keep these bodies.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/shell_hooks.hpp"
#include "base/result.hpp"

namespace vorlo {

// A command's result, or its error value {"code"[, "detail"]}. Ordered, so the
// objects the dispatcher builds keep the key order the interface documents.
using CallResult = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

struct MockOverrides {
    std::optional<std::string> platform;
    std::optional<bool> tray_available;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Blocking; safe from several threads at once.
    virtual CallResult call(std::string_view command, nlohmann::json args) = 0;
    virtual nlohmann::json state() = 0;
    // "en" or "zh-CN".
    virtual std::string language() const = 0;
    virtual nlohmann::json settings() const = 0;
    virtual void start(std::shared_ptr<ShellHooks> hooks) = 0;

    virtual void on_ui_ready() {}
    virtual bool is_mock() const { return false; }
    virtual MockOverrides mock_overrides() const { return {}; }
    virtual std::optional<std::string> scenario() const { return std::nullopt; }
    virtual std::vector<std::string> scenarios() const { return {}; }
    virtual bool set_scenario(std::string_view) { return false; }
    virtual std::string mock_clipboard_text() const { return {}; }
    virtual void on_focus(bool) {}
};

namespace backend {
// {"code": code}
nlohmann::ordered_json err(std::string_view code);
// {"code": code, "detail": detail}
nlohmann::ordered_json err_with_detail(std::string_view code, std::string_view detail);
nlohmann::ordered_json err_with_owned_detail(std::string_view code, std::string detail);
}  // namespace backend

}  // namespace vorlo
