#pragma once
// The tray on Linux: an Ayatana application indicator with a GTK menu.
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/tray.hpp"

namespace vorlo::gtk {

// Main thread. Fails with "no status notifier host" when nothing on the
// session bus would show the indicator (a hidden window could then never be
// reopened).
Result<std::shared_ptr<tray::Tray>, std::string> build_tray(const std::shared_ptr<AppHandle>& app);

}  // namespace vorlo::gtk
