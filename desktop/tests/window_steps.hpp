#pragma once
// What the display tests share: the app's temporary environment, steps run
// one after another on the main loop, and calls into the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/startup.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::window_steps {

namespace fs = std::filesystem;

// A temporary HOME and fake root, no tray unless with_tray.
struct AppEnv {
    testing::TempDir dir;
    bool with_tray = false;
    std::map<std::string, std::string> vars() const {
        std::map<std::string, std::string> v = {{"HOME", (dir / "home").string()},
                                                {"BRENMOOR_FAKE_ROOT", (dir / "root").string()}};
        if (!with_tray) v["VASTEL_NO_TRAY"] = "1";
        return v;
    }
    app::Environment env() const {
        return [vars = vars()](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it != vars.end()) return it->second;
            return std::nullopt;
        };
    }
    fs::path autostart_entry() const { return dir / "home/.config/autostart/app.brenmoor.desktop.desktop"; }
    fs::path shell_json() const { return dir / "home/Library/Application Support/app.brenmoor.desktop/shell.json"; }
};

// Steps run one after another on the main loop; a step calls done() when it
// has finished. A watchdog ends the loop when the steps hang.
class Script {
public:
    using Step = std::function<void(std::function<void()> done)>;
    void then(Step step) { steps_.push_back(std::move(step)); }
    void run() {
        if (steps_.empty()) return;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        step([this] { g_idle_add(+[](gpointer self) -> gboolean { static_cast<Script*>(self)->run(); return G_SOURCE_REMOVE; }, this); });
    }

private:
    std::deque<Step> steps_;
};

// The page's answer to an async function body, as JSON text (an exception's
// message prefixed with "!").
inline void call_js(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done) {
    auto* heap = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = std::string("!") + (error ? error->message : "no value");
                g_clear_error(&error);
                (*cb)(message);
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
            (*cb)(text);
        },
        heap);
}

// Polls until the body answers `want` (checked every 100 ms, 20 s at most).
inline void await_js(WebKitWebView* view, std::string body, std::string want, std::function<void(bool)> done,
              int tries = 200) {
    call_js(view, body, [=](std::string got) {
        if (got == want) return done(true);
        if (tries <= 1) {
            ADD_FAILURE() << body << " gave " << got << ", wanted " << want;
            return done(false);
        }
        g_timeout_add(100, +[](gpointer p) -> gboolean {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return G_SOURCE_REMOVE;
        }, new std::function<void()>([=] { await_js(view, body, want, done, tries - 1); }));
    });
}

// Polls `check` on the main loop until it holds (every 100 ms, 30 s at most).
inline void await_until(std::function<bool()> check, std::string what, std::function<void(bool)> done,
                        int tries = 300) {
    if (check()) return done(true);
    if (tries <= 1) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return done(false);
    }
    g_timeout_add(100, +[](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
    }, new std::function<void()>([=] { await_until(check, what, done, tries - 1); }));
}

inline guint watchdog(int seconds) {
    return g_timeout_add_seconds(seconds, +[](gpointer) -> gboolean {
        ADD_FAILURE() << "the window test hung";
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
    }, nullptr);
}

}  // namespace vorlo::window_steps
