// The interface's end-to-end harness: the shell's GTK-free bridge over the
// real backend (FakeRoot mode, on folders the caller gives), the embedded
// assets served on 127.0.0.1 under the production policy, and line JSON on
// standard input and output in place of the web view.
//
// vorlo_web_harness --dir DIR [--socket PATH]
//   DIR holds data/, home/ and root/ (made when missing). The first output
//   line is {"port", "init", "glue"}: the page's address port, its start-up
//   script and the IPC glue. Then each input line is one of
//     {"page": TEXT}                        a message the page's glue posted
//     {"control": "emit", "event", "payload"}  through ShellHooks::emit
//     {"control": "daemon", "event", "payload"}  an event as the daemon sends it,
//                                           through the backend's subscriber
//     {"control": "close"}                  the window's close, by the close rule
//     {"control": "clipboard", "text"}      what the clipboard holds
//     {"control": "dialog", "path"}         the next file-dialog answer (null: cancel)
//     {"control": "drop", "paths"}          a drop of files, as the shell reports it
//     {"control": "hold", "command"}        hold that command's answers ...
//     {"control": "release", "command"}     ... let the held ones run, and drop
//                                           its scripted answer
//     {"control": "refuse", "command", "value"}  reject its calls with value
//     {"control": "answer", "command", "value"}  resolve its calls with value
//     {"control": "calls"}                  the commands called so far
//     {"control": "socks", "user", "pass"}  a real microsocks on a free port
//                                           (with those credentials when a
//                                           user is given), kept to the end
//   and each output line {"eval": SCRIPT} is what the native side would run
//   in the page, {"calls": [...]} the answer to "calls", {"socks": PORT} (0 when it
//   did not start) the answer to "socks", {"done": N} the
//   acknowledgement of input line N (counted from 1). Ends at end of input.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../asset_http.hpp"
#include "backend/events.hpp"
#include "backend/real_backend.hpp"
#include "shell/app_shell_hooks.hpp"
#include "shell/bridge_codec.hpp"
#include "shell/commands.hpp"
#include "shell/drag_drop.hpp"
#include "shell/startup.hpp"
#include "shell/window_events.hpp"
#include "testing/installer_guard.hpp"
#include "testing/peers.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::mutex out_mutex;

void write_line(const json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

void eval(std::string script) { write_line({{"eval", std::move(script)}}); }

// The platform side as the page sees it: events become scripts on standard
// output; the rest is recorded.
class HarnessApp final : public vorlo::AppHandle {
public:
    explicit HarnessApp(fs::path data) : data_(std::move(data)) {}

    bool create_main_window(const std::string&, bool) override { return true; }
    bool has_main_window() override { return true; }
    void show_main() override { record("show_main", nullptr); }
    void hide_main() override { record("hide_main", nullptr); }
    bool request_exit(int code) override {
        record("request_exit", code);
        return true;
    }
    void emit(std::string_view event, const json& payload) override {
        eval(vorlo::bridge::event_script(event, payload));
    }
    void run_page_script(const std::string& script) override { eval(script); }
    bool open_uri(std::string_view uri) override {
        record("open_uri", std::string(uri));
        return true;
    }
    bool reveal_item(const fs::path& item) override {
        record("reveal_item", item.string());
        return true;
    }
    bool notify(std::string_view title, std::string_view body) override {
        record("notify", json{{"title", title}, {"body", body}});
        return true;
    }
    bool set_login_item(bool enable) override {
        record("set_login_item", enable);
        return true;
    }
    std::optional<std::string> build_tray() override { return std::nullopt; }
    void refresh_tray() override {}
    vorlo::ReduceFlags reduce_flags() override { return {}; }
    std::optional<vorlo::AccentPair> accent_colors() override { return std::nullopt; }
    std::optional<fs::path> config_dir() const override { return data_; }
    std::optional<fs::path> data_dir() const override { return data_; }
    std::optional<fs::path> resource_dir() const override { return std::nullopt; }
    std::string version() const override { return "0.1.7"; }

    void record(std::string what, json value) {
        std::lock_guard lock(mutex_);
        platform_.push_back({{"call", std::move(what)}, {"value", std::move(value)}});
    }
    json platform_calls() const {
        std::lock_guard lock(mutex_);
        return platform_;
    }

private:
    fs::path data_;
    mutable std::mutex mutex_;
    json platform_ = json::array();
};

struct Call {
    std::int64_t id;
    std::string name;
    json args;
};

class Harness {
public:
    Harness(std::shared_ptr<HarnessApp> app, std::shared_ptr<vorlo::ShellHooks> hooks,
            std::shared_ptr<vorlo::RealBackend> backend)
        : app_(std::move(app)), hooks_(std::move(hooks)), backend_(std::move(backend)) {}

    void line(const json& in) {
        if (in.contains("page")) return page(in["page"].is_string() ? in["page"].get<std::string>() : in["page"].dump());
        std::string control = in.value("control", "");
        std::string command = in.value("command", "");
        if (control == "emit") {
            hooks_->emit(in.value("event", ""), in.value("payload", json::object()));
        } else if (control == "daemon") {
            vorlo::BackendEvents(backend_).on_event(in.value("event", ""), in.value("payload", json::object()));
        } else if (control == "close") {
            vorlo::app::on_window_event(*app_, "main", vorlo::app::WindowEvent::CloseRequested);
        } else if (control == "clipboard") {
            std::lock_guard lock(mutex_);
            clipboard_ = in.value("text", "");
        } else if (control == "dialog") {
            std::lock_guard lock(mutex_);
            dialog_ = in.value("path", json(nullptr));
        } else if (control == "drop") {
            drop(in.value("paths", json::array()));
        } else if (control == "hold") {
            std::lock_guard lock(mutex_);
            held_[command];
        } else if (control == "release") {
            release(command);
        } else if (control == "refuse" || control == "answer") {
            std::lock_guard lock(mutex_);
            scripted_[command] = {control == "answer", in.value("value", json(nullptr))};
        } else if (control == "calls") {
            std::lock_guard lock(mutex_);
            write_line({{"calls", calls_}, {"platform", app_->platform_calls()}});
        } else if (control == "socks") {
            auto& socks = socks_.emplace_back(std::make_unique<vorlo::testing::Microsocks>(
                vorlo::testing::free_port(), in.value("user", ""), in.value("pass", "")));
            write_line({{"socks", socks->ready() ? socks->port() : 0}});
        }
    }

private:
    std::vector<std::unique_ptr<vorlo::testing::Microsocks>> socks_;

    struct Scripted {
        bool ok;
        json value;
    };

    static void reply(std::int64_t id, bool ok, const json& value) {
        eval(vorlo::bridge::reply_script(id, ok, value));
    }

    void page(const std::string& text) {
        auto message = vorlo::bridge::parse_message(text);
        if (!message) return;
        if (message->kind == vorlo::bridge::PageMessage::Kind::Facility) return facility(*message);
        Call call{message->id, message->name, message->args};
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({{"name", call.name}, {"args", call.args}});
            if (auto s = scripted_.find(call.name); s != scripted_.end())
                return reply(call.id, s->second.ok, s->second.value);
            if (auto h = held_.find(call.name); h != held_.end()) {
                h->second.push_back(std::move(call));
                return;
            }
        }
        run(std::move(call));
    }

    void run(Call call) {
        auto id = call.id;
        auto respond = [id](bool ok, const vorlo::commands::Value& value) {
            eval(vorlo::bridge::reply_script(id, ok, value));
        };
        if (!vorlo::commands::invoke_handler(app_, call.name, std::move(call.args), respond))
            reply(id, false, vorlo::commands::refusal_text(call.name));
    }

    void release(const std::string& command) {
        std::vector<Call> calls;
        {
            std::lock_guard lock(mutex_);
            auto h = held_.find(command);
            scripted_.erase(command);
            if (h == held_.end()) return;
            calls = std::move(h->second);
            held_.erase(h);
        }
        for (auto& c : calls) run(std::move(c));
    }

    void facility(const vorlo::bridge::PageMessage& m) {
        std::lock_guard lock(mutex_);
        calls_.push_back({{"facility", m.name}, {"args", m.args}});
        if (m.name == "clipboard.read_text") {
            reply(m.id, true, clipboard_);
        } else if (m.name == "clipboard.write_text" && m.args.is_object() && m.args.value("text", json()).is_string()) {
            clipboard_ = m.args["text"].get<std::string>();
            reply(m.id, true, nullptr);
        } else if (m.name == "dialog.open") {
            reply(m.id, true, std::exchange(dialog_, nullptr));
        } else if (m.name == "window.start_dragging") {
            reply(m.id, true, true);
        } else {
            reply(m.id, false, "Facility " + m.name + " not allowed");
        }
    }

    // As the shell reports a drop on the web view: a motion, then the drop.
    void drop(const json& paths) {
        std::vector<std::string> list;
        for (const auto& p : paths)
            if (p.is_string()) list.push_back(p.get<std::string>());
        app_->emit(vorlo::drag_drop::kEvent, vorlo::drag_drop::over());
        app_->emit(vorlo::drag_drop::kEvent, vorlo::drag_drop::drop(list));
    }

    std::shared_ptr<HarnessApp> app_;
    std::shared_ptr<vorlo::ShellHooks> hooks_;
    std::shared_ptr<vorlo::RealBackend> backend_;
    std::mutex mutex_;
    json calls_ = json::array();
    std::string clipboard_;
    json dialog_ = nullptr;
    std::map<std::string, std::vector<Call>> held_;
    std::map<std::string, Scripted> scripted_;
};

}  // namespace

int main(int argc, char** argv) {
    // The page's tests press the protection switch.
    vorlo::testing::refuse_real_installer();
    fs::path dir;
    std::optional<fs::path> socket;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--dir") dir = argv[i + 1];
        else if (flag == "--socket") socket = fs::path(argv[i + 1]);
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: vorlo_web_harness --dir DIR [--socket PATH]\n");
        return 2;
    }
    for (const char* sub : {"data", "home", "root", "payload"}) fs::create_directories(dir / sub);

    vorlo::BackendConfig config;
    config.data_dir = dir / "data";
    config.payload_dir = dir / "payload";
    config.home = dir / "home";
    config.socket_path = socket.value_or(dir / "d.sock");
    config.app_version = "0.1.7";
    config.install_mode = vorlo::install_mode::FakeRoot{dir / "root"};
    // The stand-in internet a user proxy is asked to reach before it is
    // staged (the "socks" control's proxies reach it).
    vorlo::testing::HttpServer internet;
    config.probe_target = vorlo::BackendConfig::ProbeTarget{"127.0.0.1", internet.port()};
    auto backend = vorlo::RealBackend::create(config);

    auto app = std::make_shared<HarnessApp>(config.data_dir);
    app->set_backend(backend);
    auto hooks = std::make_shared<vorlo::AppShellHooks>(app);
    backend->start(hooks);

    vorlo::testing::TcpServer server([](int fd) { vorlo::testing::serve_asset_connection(fd); });
    if (server.port() == 0) {
        std::fprintf(stderr, "web harness: cannot listen on 127.0.0.1\n");
        return 1;
    }
    write_line({{"port", server.port()},
                {"init", vorlo::app::init_script(app->reduce_flags(), app->accent_colors())},
                {"glue", std::string(vorlo::bridge::ipc_glue_script())}});

    Harness harness(app, hooks, backend);
    std::string text;
    std::int64_t n = 0;
    while (std::getline(std::cin, text)) {
        ++n;
        auto in = json::parse(text, nullptr, false);
        if (in.is_object()) harness.line(in);
        write_line({{"done", n}});
    }
    server.stop();
    return 0;
}
