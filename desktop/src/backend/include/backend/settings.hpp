#pragma once
// The user's seven settings, kept in settings.json in the app's data folder
// and in memory behind a mutex.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/records.hpp"
#include "ipc/state.hpp"

namespace vorlo {

struct Settings {
    Language language = Language::ZhCn;
    bool autostart = true;
    std::vector<std::uint16_t> allow_local_ports;  // sorted, no duplicates once set
    std::optional<std::string> custom_api_base;
    bool enhanced_protection = false;
    bool tray_color_icons = false;
    SurfaceId preferred_surface = SurfaceId::Terminal;

    bool operator==(const Settings&) const = default;

    // The seven keys as a generic value.
    nlohmann::json to_json() const;
    // The file: keys in field order, two-space indentation, one port per
    // line, no final line feed.
    std::string to_file_text() const;
    // Every key but custom_api_base must be there; unknown keys are skipped;
    // a repeated key, a wrong type or anything after the object refuses the
    // whole text. Ports are taken as they are.
    static Result<Settings> from_file_text(std::string_view text);
};

// The keys, in field order.
enum class SettingKey {
    Language,
    Autostart,
    AllowLocalPorts,
    CustomApiBase,
    EnhancedProtection,
    TrayColorIcons,
    PreferredSurface,
};

namespace setting_key {
// Exact match, case and length.
std::optional<SettingKey> from_name(std::string_view name);
std::string_view name(SettingKey key);
}  // namespace setting_key

class SettingsStore {
public:
    // Loads the file; a missing, unreadable or invalid one gives the
    // defaults and is left as it is.
    explicit SettingsStore(std::filesystem::path file);

    const std::filesystem::path& path() const { return path_; }
    Language language() const;
    Settings snapshot() const;
    nlohmann::json to_json() const;
    // One key's value in its file form.
    nlohmann::json value_of(SettingKey key) const;

    // Converts and stores one value, then writes the whole file: the new
    // record, or why the value was refused or the file could not be written;
    // either way nothing changed, in memory or on disk.
    Result<Settings> set(SettingKey key, const nlohmann::json& value);

    // The file removed and the defaults in memory, as the next start reads
    // them; the language stays for the pages still open.
    void forget();

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards settings_; readers take only this
    // Held from the copy to the stored value, so writes reach the file in
    // the order their copies were taken and never share the temporary file.
    std::mutex write_mutex_;
    Settings settings_;
};

}  // namespace vorlo
