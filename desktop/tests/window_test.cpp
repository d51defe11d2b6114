// The real window under Xvfb and a session bus: the page is served from the
// embedded assets, reaches the bridge, stays inside its policy, and the close
// rule and the single instance work end to end. Run as one process per case
// (each case runs the app's event loop once); "--as-vorlo" makes this program
// a second start of the app, entering after the HOME repair with the
// environment it was given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "gtk_shell/gtk_app.hpp"
#include "shell/app_handle.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"
#include "testing/temp_dir.hpp"
#include "window_steps.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

using namespace window_steps;

// A file manager on the test's session bus: records what ShowItems was asked.
class FileManagerPeer {
public:
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds ShowItems behind it. Getting the name is asynchronous: the callback sets owned_ once
    // the main loop runs, which is why the reveal step polls owned() before it asks for anything.
    // Without a session bus the ids stay 0 and owned() stays false.
    FileManagerPeer() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer self) {
                if (std::strcmp(method, "ShowItems") == 0) {
                    GVariantIter* iter = nullptr;
                    const gchar* startup = nullptr;
                    // The format hands out two kinds of memory: "as" allocates an iterator that
                    // has to be freed below, while "&s" borrows strings that belong to params. The
                    // URIs are copied into uris_ because the borrowed text lives only as long as
                    // the message.
                    g_variant_get(params, "(as&s)", &iter, &startup);
                    const gchar* uri = nullptr;
                    while (g_variant_iter_next(iter, "&s", &uri)) static_cast<FileManagerPeer*>(self)->uris_.emplace_back(uri);
                    g_variant_iter_free(iter);
                }
                // A null value is sent as an empty tuple, which matches a method without out
                // arguments. The reply goes out whatever the method was, since a D-Bus caller
                // otherwise waits until its call times out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be released here.
        g_dbus_node_info_unref(info);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FileManagerPeer*>(self)->owned_ = true; },
            nullptr, this, nullptr);
    }
    // Both callbacks carry this as user data, so the name and the object are withdrawn before the
    // members go away, and the connection is dropped last because both calls work through it. An
    // id of 0 means that step was never reached.
    ~FileManagerPeer() {
        if (owner_) g_bus_unown_name(owner_);
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (bus_) g_object_unref(bus_);
    }
    bool owned() const { return owned_; }
    const std::vector<std::string>& uris() const { return uris_; }

private:
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    bool owned_ = false;
    std::vector<std::string> uris_;
};

// The whole scenario is one ordered script: each step stores what the page answered in a local,
// and the expectations read those locals after run_app has returned. The steps capture the locals
// by reference, so these must be declared outside the callback, where they outlive the event loop.
// Order matters: the page must still be on its own origin for the close steps, and the last close
// ends the app.
TEST(Window, PageBridgePolicyAndClose) {
    AppEnv env;
    testing::TcpServer listener([](int) {});
    FileManagerPeer file_manager;
    fs::create_directories(env.dir / "real");
    testing::spit(env.dir / "real" / "item.txt", "x");
    // Two paths now lead to the same file, link/item.txt and real/item.txt. The reveal step asks
    // for the first and the file manager must be given the second.
    fs::create_directory_symlink(env.dir / "real", env.dir / "link");
    std::string revealed;
    std::string info, refusal, classes, fetched, state_light, close_seen, clipboard, location, login_entry, tree_keys;
    bool login_entry_removed = false;
    Script script;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        // The limit is longer than a single await_js (20 s) or await_until (30 s), so one
        // condition that never holds reports its own message before this general one.
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        GtkWidget* window = gtk::main_window(*handle);
        // Inside the lambda a failed ASSERT returns from the lambda only. The app keeps running
        // with no steps started, and the watchdog is what then ends the loop.
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(gtk_widget_get_visible(window));
        // The steps after this one call the bridge straight away, so the document and
        // window.__VORLO_IPC__ must both be there first. The bool can be ignored because await_js
        // has already recorded a failure when it gives up.
        script.then([view](auto done) {
            await_js(view, "return document.readyState === 'complete' && !!window.__VORLO_IPC__;", "true",
                     [done](bool) { done(); });
        });
        script.then([&, view](auto done) {
            call_js(view, "return await window.__VORLO_IPC__.invoke('shell.info', {});", [&, done](std::string s) {
                info = s;
                done();
            });
        });
        script.then([&, view](auto done) {
            // The rejection is caught in the page and returned as a value, so it arrives as
            // ordinary JSON text instead of the "!" form call_js uses for exceptions. 'resolved'
            // marks the case where the command unexpectedly succeeds.
            call_js(view,
                    "try { await window.__VORLO_IPC__.invoke('Health.fix'); return 'resolved'; }"
                    " catch (e) { return e; }",
                    [&, done](std::string s) {
                        refusal = s;
                        done();
                    });
        });
        script.then([&, view](auto done) {
            // Only the type of the member is returned, so the test does not depend on its current
            // value.
            call_js(view, "const s = await window.__VORLO_IPC__.invoke('state_get'); return typeof s.light;",
                    [&, done](std::string s) {
                        state_light = s;
                        done();
                    });
        });
        // An answer reaches the page in the member order the backend wrote.
        script.then([&, view](auto done) {
            call_js(view, "return Object.keys(await window.__VORLO_IPC__.invoke('tree.get')).join(',');",
                    [&, done](std::string s) {
                        tree_keys = s;
                        done();
                    });
        });
        script.then([&, view](auto done) {
            call_js(view, "return document.documentElement.classList.contains('platform-macos');",
                    [&, done](std::string s) {
                        classes = s;
                        done();
                    });
        });
        script.then([&, view](auto done) {
            // A rejected fetch does not prove that nothing was sent, as a browser also rejects a
            // cross-origin answer it may not read. The listener's connection count, checked at the
            // end, settles that.
            std::string body = "try { await fetch('http://127.0.0.1:" + std::to_string(listener.port()) +
                               "/x'); return 'fetched'; } catch (e) { return 'refused'; }";
            call_js(view, body, [&, done](std::string s) {
                fetched = s;
                done();
            });
        });
        // A revealed item is shown in its folder by the file manager, with
        // its links followed.
        script.then([&, view](auto done) {
            // The timer repeats until the bus name is owned and has no limit of its own apart from
            // the watchdog. The heap pair is kept across the ticks that return G_SOURCE_CONTINUE
            // and deleted on the one tick that goes on. Deleting it right after the call is fine
            // because call_js has taken its own copy of done.
            g_timeout_add(100, +[](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<FileManagerPeer*, std::function<void()>>*>(data);
                if (!pair->first->owned()) return G_SOURCE_CONTINUE;
                pair->second();
                delete pair;
                return G_SOURCE_REMOVE;
            }, new std::pair<FileManagerPeer*, std::function<void()>>(&file_manager, [&, view, done] {
                // Dumping the path as JSON gives a quoted and escaped literal that can be placed
                // directly in the script text.
                std::string body = "return await window.__VORLO_IPC__.invoke('shell.reveal', {path: " +
                                   nlohmann::json((env.dir / "link" / "item.txt").string()).dump() + "});";
                call_js(view, body, [&, done](std::string r) {
                    revealed = r;
                    done();
                });
            }));
        });
        // Clipboard text is one of the page's facilities; the page cannot
        // navigate away from its origin.
        script.then([&, view](auto done) {
            // Writing and then reading in one body tests the round trip, and the accented letter
            // shows that text beyond ASCII survives it.
            call_js(view,
                    "const f = window.__VORLO_IPC__.facilities; await f.writeText('copied \u00e9');"
                    " return await f.readText();",
                    [&, done](std::string s) {
                        clipboard = s;
                        done();
                    });
        });
        // Start at login, through the settings and the shell hooks.
        script.then([&, view](auto done) {
            // The entry is read as soon as the answer arrives, so the backend has to have written
            // the file before it answers settings.set. The next step relies on the same order for
            // the removal.
            call_js(view, "await window.__VORLO_IPC__.invoke('settings.set', {key: 'autostart', value: true});"
                          " return true;",
                    [&, done](std::string) {
                        login_entry = testing::slurp(env.autostart_entry());
                        done();
                    });
        });
        script.then([&, view](auto done) {
            call_js(view, "await window.__VORLO_IPC__.invoke('settings.set', {key: 'autostart', value: false});"
                          " return true;",
                    [&, done](std::string) {
                        login_entry_removed = !fs::exists(env.autostart_entry());
                        done();
                    });
        });
        script.then([&, view](auto done) {
            // Assigning location.href only starts a navigation, so the body waits 300 ms before
            // reading the address again. An unchanged address means the navigation was stopped.
            std::string body = "location.href = 'http://127.0.0.1:" + std::to_string(listener.port()) +
                               "/away'; await new Promise((r) => setTimeout(r, 300)); return location.href;";
            call_js(view, body, [&, done](std::string s) {
                location = s;
                done();
            });
        });
        script.then([view](auto done) {
            // The listener gets a step of its own so that it is in place before the window is
            // closed. The events are kept on window because each call_js body is a separate
            // function whose locals are gone when the next one runs.
            call_js(view,
                    "window.__seen = []; window.__VORLO_IPC__.listen('shell:close-requested',"
                    " (e) => window.__seen.push(e.payload)); return true;",
                    [done](std::string) { done(); });
        });
        script.then([&, view, window](auto done) {
            gtk_window_close(GTK_WINDOW(window));
            // The wanted text is encoded twice: JSON.stringify makes the string
            // [{"tray_available":false}], and call_js turns that string into JSON again, adding
            // the outer quotes and the backslashes. It matches exactly one event, so a second
            // close request would not pass.
            await_js(view, "return JSON.stringify(window.__seen);", "\"[{\\\"tray_available\\\":false}]\"",
                     [&, done](bool ok) {
                         close_seen = ok ? "seen" : "missing";
                         done();
                     });
        });
        // The page records the hint once it has shown it; a close before that
        // ends the app with the hint unrecorded.
        script.then([&](auto done) {
            await_until([&] { return testing::slurp(env.shell_json()) == R"({"close_hint_shown":true})"; },
                        "the close hint recorded", [done](bool) { done(); });
        });
        // The hint was shown and there is no tray: this close ends the app.
        script.then([window](auto) { gtk_window_close(GTK_WINDOW(window)); });
        // Up to here the steps are only queued. run() starts the first, and each done() schedules
        // the next from an idle callback. The last step never calls done(), because closing the
        // window ends the loop.
        script.run();
    });

    EXPECT_EQ(status, 0);
    // The page's own JSON writer puts the members in an order of its own.
    EXPECT_EQ(nlohmann::json::parse(info, nullptr, false),
              nlohmann::json::parse(R"({"debug":false,"mock":false,"platform":"macos","reduce_motion":false,"reduce_transparency":false,)"
              R"("scenario":null,"scenarios":[],"tray_available":false,"version":"0.1.7"})"));
    EXPECT_EQ(refusal, "\"Command Health.fix not found\"");
    EXPECT_EQ(state_light, "\"string\"");
    EXPECT_EQ(revealed, R"({"ok":true})");
    EXPECT_EQ(file_manager.uris(), std::vector<std::string>{"file://" + (env.dir / "real" / "item.txt").string()});
    EXPECT_EQ(tree_keys, "\"ok,nodes,error_code\"");
    EXPECT_EQ(classes, "true");
    EXPECT_EQ(fetched, "\"refused\"");
    EXPECT_EQ(clipboard, "\"copied \u00e9\"");
    // The app runs inside this test process, so the entry must name the test's own executable. The
    // newlines on both sides make the search match a whole line, not a part of a longer one.
    EXPECT_NE(login_entry.find("\nExec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --autostart\n"),
              std::string::npos)
        << login_entry;
    EXPECT_TRUE(login_entry_removed);
    EXPECT_EQ(location, "\"vorlo://app/index.html\"");
    // This covers both attempts to leave the origin, the fetch and the navigation: neither opened
    // a connection.
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_EQ(close_seen, "seen");
    EXPECT_EQ(testing::slurp(env.shell_json()), R"({"close_hint_shown":true})");
}

// The window as the user sees it: a snapshot kept under the build folder for
// a person to look at, and the window's background in the surface colour.
TEST(Window, TheSnapshotShowsTheSurface) {
    AppEnv env;
    const fs::path artefact = fs::read_symlink("/proc/self/exe").parent_path() / "artefacts" / "window.png";
    fs::create_directories(artefact.parent_path());
    // An image from an earlier run is removed so that the later existence check can only be met by
    // this one.
    fs::remove(artefact);
    bool styled = false;
    guint32 corner = 0;
    Script script;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        ASSERT_NE(view, nullptr);
        script.then([&, view](auto done) {
            // Both conditions are needed: the content must be rendered under #root, and the style
            // must have been applied to the body. The colour is the same one the pixel check
            // expects, rgb(244, 243, 238) being 0xf4f3ee.
            await_js(view,
                     "return !!document.querySelector('#root main') &&"
                     " getComputedStyle(document.body).backgroundColor === 'rgb(244, 243, 238)';",
                     "true", [&, done](bool ok) {
                         styled = ok;
                         done();
                     });
        });
        // One frame more, so that what the page computed is also painted.
        script.then([view](auto done) {
            call_js(view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                    [done](std::string) { done(); });
        });
        script.then([&, view](auto done) {
            // The snapshot finishes after this step has returned, so what it needs travels on the
            // heap. The two pointers refer to locals of the test, which live until run_app
            // returns; done is a copy.
            struct Shot {
                const fs::path* artefact;
                guint32* corner;
                std::function<void()> done;
            };
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
                    GError* error = nullptr;
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                    // A failed snapshot still calls done(), so the next step can end the app at
                    // once instead of leaving it to the watchdog. corner then stays 0 and the
                    // colour check fails too.
                    if (!surface) {
                        ADD_FAILURE() << "snapshot: " << (error ? error->message : "?");
                        g_clear_error(&error);
                        shot->done();
                        return;
                    }
                    cairo_surface_write_to_png(surface, shot->artefact->c_str());
                    // Copied into a known format before a pixel is read.
                    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
                    cairo_t* cr = cairo_create(image);
                    // The offset shifts the source up and left, so pixel (0, 0) of the small image
                    // is pixel (4, 4) of the snapshot, a little inside the window's corner.
                    cairo_set_source_surface(cr, surface, -4, -4);
                    cairo_paint(cr);
                    cairo_destroy(cr);
                    // Cairo requires a flush before the pixel memory is read directly. An RGB24
                    // pixel is a 32-bit word whose top byte is unused, so the read below masks it
                    // off and leaves 0xRRGGBB.
                    cairo_surface_flush(image);
                    const unsigned char* pixels = cairo_image_surface_get_data(image);
                    *shot->corner = *reinterpret_cast<const guint32*>(pixels) & 0xffffffu;
                    cairo_surface_destroy(image);
                    cairo_surface_destroy(surface);
                    shot->done();
                },
                new Shot{&artefact, &corner, done});
        });
        script.then([&](auto) { gtk::rules_view(*handle).request_exit(0); });
        script.run();
    });

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(styled);
    EXPECT_TRUE(fs::exists(artefact));
    EXPECT_EQ(corner, 0xf4f3eeu) << std::hex << corner;
}

// Polls (every 50 ms) for the shown file chooser among the toplevels and
// answers it: `pick` selected and accepted once the chooser holds it, or
// cancelled when there is none.
void answer_chooser(std::optional<fs::path> pick) {
    // The count drops on each 50 ms tick, so 400 tries give about 20 seconds. It covers waiting
    // for the dialog as well as waiting for the selection to take hold.
    struct Answer {
        std::optional<fs::path> pick;
        int tries = 400;
    };
    g_timeout_add(50, +[](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        GtkWidget* chooser = nullptr;
        // The returned list belongs to the caller but its windows do not, so only the list is
        // freed. The chooser is looked up afresh on each tick and no pointer to it is kept between
        // ticks.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                chooser = GTK_WIDGET(l->data);
        g_list_free(toplevels);
        if (--answer->tries <= 0) {
            ADD_FAILURE() << "no file chooser to answer";
            delete answer;
            return G_SOURCE_REMOVE;
        }
        if (!chooser) return G_SOURCE_CONTINUE;
        if (!answer->pick) {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            delete answer;
            return G_SOURCE_REMOVE;
        }
        // Selecting waits for the folder to load, so it is asked again until
        // the chooser holds the file.
        gchar* held = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // The chooser gives null while nothing is selected, so that is tested before the
        // comparison. Accepting is left to a later tick, once the chooser itself reports the
        // wanted path.
        bool holds = held && answer->pick->string() == held;
        g_free(held);
        if (!holds) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), answer->pick->c_str());
            return G_SOURCE_CONTINUE;
        }
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        delete answer;
        return G_SOURCE_REMOVE;
    }, new Answer{std::move(pick)});
}

// The page's clipboard and file dialog against GTK's own: text the test puts
// on the clipboard is what the page reads, the page's text is what GTK reads
// back, and the file chooser answers the chosen path, or nothing when
// cancelled.
TEST(Window, ClipboardAndFileChooser) {
    AppEnv env;
    fs::create_directories(env.dir / "keys");
    const fs::path key = env.dir / "keys" / "main key.vlkey";
    testing::spit(key, "k");
    std::string read_by_page, read_by_gtk, chosen, cancelled;
    Script script;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        ASSERT_NE(view, nullptr);
        script.then([view](auto done) {
            await_js(view, "return document.readyState === 'complete' && !!window.__VORLO_IPC__;", "true",
                     [done](bool) { done(); });
        });
        script.then([&, view](auto done) {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "set by gtk \u00fc", -1);
            call_js(view, "return await window.__VORLO_IPC__.facilities.readText();", [&, done](std::string s) {
                read_by_page = s;
                done();
            });
        });
        script.then([&, view](auto done) {
            call_js(view, "await window.__VORLO_IPC__.facilities.writeText('written by the page'); return true;",
                    [&, done](std::string) {
                        // This call runs the main loop until the clipboard's owner has delivered
                        // the text, so other sources may fire meanwhile. It returns null when
                        // there is no text, and otherwise a string to be freed.
                        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                        read_by_gtk = text ? text : "";
                        g_free(text);
                        done();
                    });
        });
        // Both dialog steps use this text after the enclosing callback has returned. A static
        // outlives the callback, while an ordinary local captured by reference would not.
        static const std::string open_file =
            "return await window.__VORLO_IPC__.facilities.openFile({multiple: false, directory: false});";
        script.then([&, view](auto done) {
            // The answering timer is set before the dialog is opened, because the page's openFile
            // call does not finish until somebody has responded to the chooser.
            answer_chooser(key);
            call_js(view, open_file, [&, done](std::string s) {
                chosen = s;
                done();
            });
        });
        script.then([&, view](auto done) {
            answer_chooser(std::nullopt);
            call_js(view, open_file, [&, done](std::string s) {
                cancelled = s;
                done();
            });
        });
        script.then([handle](auto) { gtk::rules_view(*handle).request_exit(0); });
        script.run();
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_by_page, "\"set by gtk \u00fc\"");
    EXPECT_EQ(read_by_gtk, "written by the page");
    EXPECT_EQ(chosen, nlohmann::json(key.string()).dump());
    // Cancelling yields JSON null without quotes, which keeps it apart from a path, as a path
    // arrives as a quoted string.
    EXPECT_EQ(cancelled, "null");
}

// The first start runs in this process with its window hidden, and the second is a real child
// process given the same HOME and fake root. The test passes when the child ends by itself with
// status 0 and the first start's window has become visible.
TEST(Window, ASecondStartShowsTheHiddenWindowAndEnds) {
    AppEnv env;
    const char* self = g_getenv("VORLO_WINDOW_TEST_SELF");
    ASSERT_NE(self, nullptr);
    bool hidden_at_start = false, shown = false;
    // A negative value means the second start has not ended yet, and the poll below relies on
    // that. The child watch replaces it with 0 for success or with the error's code, for example 3
    // for exit status 3.
    int second_status = -1;
    GPid second = 0;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo", "--autostart"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        GtkWidget* window = gtk::main_window(*handle);
        hidden_at_start = !gtk_widget_get_visible(window);

        gchar** envp = g_get_environ();
        // g_environ_setenv may move the array, so its result has to be taken back each time. The
        // variables not replaced, such as the display and the session bus address, are inherited,
        // which lets the two starts meet.
        for (const auto& [k, v] : env.vars()) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
        const char* argv[] = {self, "--as-vorlo", nullptr};
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the child watch
        // could not obtain its exit status.
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                           &second, &error)) {
            ADD_FAILURE() << "spawn: " << (error ? error->message : "?");
            g_clear_error(&error);
            g_strfreev(envp);
            gtk::rules_view(*handle).request_exit(1);
            return;
        }
        g_strfreev(envp);
        struct Watch {
            int* status;
            GPid* pid;
        };
        g_child_watch_add(second, +[](GPid pid, gint wait_status, gpointer data) {
            auto* w = static_cast<Watch*>(data);
            GError* wait_error = nullptr;
            *w->status = g_spawn_check_wait_status(wait_status, &wait_error) ? 0 : (wait_error ? wait_error->code : -1);
            g_clear_error(&wait_error);
            // The child has been reaped by now, so its pid may be used again by the system.
            // Setting the stored pid to 0 next keeps the check after the loop from killing an
            // unrelated process.
            g_spawn_close_pid(pid);
            *w->pid = 0;
            delete w;
        }, new Watch{&second_status, &second});

        // Wait for both: the second start ended and the window shows.
        struct Poll {
            GtkWidget* window;
            int* second_status;
            bool* shown;
            std::shared_ptr<gtk::GtkAppHandle> handle;
        };
        g_timeout_add(100, +[](gpointer data) -> gboolean {
            auto* p = static_cast<Poll*>(data);
            // The two events may come in either order. shown is only ever set, never cleared, so a
            // window seen once counts even if it is hidden again before the child ends.
            if (gtk_widget_get_visible(p->window)) *p->shown = true;
            if (!*p->shown || *p->second_status < 0) return G_SOURCE_CONTINUE;
            gtk::rules_view(*p->handle).request_exit(0);
            delete p;
            return G_SOURCE_REMOVE;
        }, new Poll{window, &second_status, &shown, handle});
    });

    // The pid is still set only if the child watch has not fired, which happens when the loop was
    // ended before the second start was. The child is then killed so that it does not outlive the
    // test.
    if (second > 0) {
        kill(second, SIGKILL);  // it became an app of its own
        ADD_FAILURE() << "the second start did not end";
    }
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(hidden_at_start);
    EXPECT_TRUE(shown);
    EXPECT_EQ(second_status, 0);
}

}  // namespace
}  // namespace vorlo

int main(int argc, char** argv) {
    // This is checked before GoogleTest sees the arguments, so the child runs the app and no
    // tests. It passes only the program name on, not --autostart, so it acts as an ordinary start,
    // and its return value becomes the exit status the child watch reads.
    if (argc >= 2 && std::strcmp(argv[1], "--as-vorlo") == 0) {
        std::vector<std::string> args = {"Vorlo"};
        return vorlo::gtk::run_app(args, vorlo::app::process_environment());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
