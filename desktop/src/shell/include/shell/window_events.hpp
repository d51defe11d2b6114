#pragma once
// What the window "main" does when it is asked to close or changes focus.
#include <string_view>

#include "shell/app_handle.hpp"

namespace vorlo::app {

enum class WindowEvent { CloseRequested, FocusGained, FocusLost, Other };

// For the window labelled "main" only. Answers whether the window's own close
// must be prevented (always, for "main": the first close explains, later
// ones hide into the tray or quit).
bool on_window_event(AppHandle& app, std::string_view label, WindowEvent event);

}  // namespace vorlo::app
