#pragma once
// The Linux services behind AppHandle that need no window: the URL opener,
// the file viewer, notifications and the start-at-login entry.
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/startup.hpp"

namespace vorlo::gtk {

bool open_uri(std::string_view uri);
// The file manager's ShowItems over D-Bus, else the item's folder (never the
// item itself: that would open or run it).
bool reveal_item(const std::filesystem::path& item);
bool notify(std::string_view title, std::string_view body);
bool set_login_item(const app::Environment& env, bool enable);
// The running executable and its folder.
std::optional<std::filesystem::path> executable_path();

}  // namespace vorlo::gtk
