#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the application (single instance
// "app.brenmoor.desktop"), the window "main" with its web view, and the
// platform services of AppHandle.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/startup.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vorlo::gtk {

class GtkAppHandle;

// Called on the main thread right after the setup step succeeded (tests drive
// the window from here).
using AfterSetup = std::function<void(const std::shared_ptr<GtkAppHandle>&)>;

// Everything after the HOME repair: the arguments (the program name first),
// the environment the configuration is read from, and the test's hook.
int run_app(std::span<const std::string> args, const app::Environment& env, AfterSetup after_setup = {});

// The window "main" and its view; null before the setup step and after the
// app ended.
GtkWidget* main_window(GtkAppHandle& handle);
WebKitWebView* main_view(GtkAppHandle& handle);
// The handle as the shell's rules see it.
AppHandle& rules_view(GtkAppHandle& handle);

}  // namespace vorlo::gtk

namespace vorlo::app {
// The program: HOME repair, then run_app with the process environment.
int run(int argc, char** argv);
}  // namespace vorlo::app
