#pragma once
// What the backend asks of the desktop shell. The shell implements it; the
// backend holds one shared handle (attached once by Backend::start) and calls
// it from any of its threads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlo {

class ShellHooks {
public:
    virtual ~ShellHooks() = default;

    // Delivers an interface event ("state:changed", "progress", ...) to the
    // web view.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Start at login on or off; failures are swallowed.
    virtual void apply_autostart(bool enable) = 0;
    // Whether the address was opened.
    virtual bool open_url(std::string_view address) = 0;
    virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;
    virtual std::string app_version() const = 0;
};

}  // namespace vorlo
