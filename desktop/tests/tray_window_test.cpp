// The real tray and the appearance refresh under Xvfb and a session bus: the
// indicator's exported menu, seen through a minimal status notifier watcher,
// drives the app; without a watcher the app goes on without a tray. One
// process per case.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "gtk_shell/gtk_app.hpp"
#include "shell/a11y.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell_ops.hpp"
#include "shell/window_events.hpp"
#include "ipc/state.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "window_steps.hpp"

namespace vorlo {
namespace {

using namespace window_steps;

// Takes the process's standard error into a file while it lives.
class StderrCapture {
public:
    // Points descriptor 2 itself at the file, so C stdio, C++ streams and libraries that write to
    // standard error all land there. The flush comes first so that text still buffered goes to the
    // old target.
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        // Keeps a second descriptor on the original target; the destructor needs it to put
        // standard error back.
        saved_ = dup(2);
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After this, descriptor 2 holds the file open by itself, so the extra descriptor can be
        // closed.
        dup2(fd, 2);
        close(fd);
    }
    // Reads what has been written so far. The capture stays in force, so a test can call this
    // while the object lives.
    std::string text() {
        std::fflush(stderr);
        return testing::slurp(file_);
    }
    // Flushes before switching back; otherwise text buffered during the capture would come out on
    // the restored stream instead of in the file.
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    fs::path file_;
    int saved_ = -1;
};

// A status notifier watcher on a connection of its own: owns the watcher's
// name and records the items that register.
class WatcherPeer {
public:
    // Sets the peer up in the order connect, export the object, ask for the name. A client that
    // reacts to the name appearing therefore finds the object already there. If a stage fails,
    // owned() stays false, and the tests stop on that before they start the app.
    WatcherPeer() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A private connection rather than the process's shared one: the app runs in the same
        // process, and the peer needs a unique bus name of its own to act as a separate program.
        // The message bus flag makes GDBus say hello to the bus, which is what assigns that name.
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (!bus_) return;
        // GDBus checks incoming calls and property reads against this description, so a method or
        // property that a client uses must be listed here as well as handled in the table below.
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "</interface></node>",
            nullptr);
        // Both handlers are captureless lambdas passed as C callbacks, so they reach the peer
        // through the user data pointer. They run on the main context, which means that a
        // registration is only recorded while the app's loop is turning.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<WatcherPeer*>(data);
                // Only items are recorded. A host registration falls through to the same empty
                // reply and leaves no trace.
                if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    // Later calls go to the caller's unique name, whatever name it passed as the
                    // argument. A non-empty sender_ is also what registered() tests.
                    self->sender_ = sender;
                    // The argument may be an object path or a bus name. "/org/example/item" is
                    // kept as the path, while "org.example.item" gives the default
                    // "/StatusNotifierItem".
                    self->path_ = service[0] == '/' ? service : "/StatusNotifierItem";
                }
                // Replies to both methods with an empty result; without a reply the caller would
                // wait until its call timed out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer data) -> GVariant* {
                auto* self = static_cast<WatcherPeer*>(data);
                // Claims that a host is present although nothing here draws the items, so that an
                // app which asks first still goes on to register.
                if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                const gchar* none[] = {nullptr};
                // Joins sender and path into one string, for example ":1.7" and
                // "/StatusNotifierItem" into ":1.7/StatusNotifierItem". The string is local, which
                // is enough because g_variant_new_strv copies it.
                std::string item = self->sender_ + self->path_;
                const gchar* one[] = {item.c_str(), nullptr};
                return g_variant_new_strv(self->sender_.empty() ? none : one, -1);
            },
            nullptr, {}};
        // Passes this as the user data, so the peer must stay at its address until the destructor
        // unregisters the object.
        registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Blocking is fine at this point: the bus daemon answers, not this process, and the app's
        // loop has not started yet.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            // Reply code 1 means primary owner of the name. With another watcher already on the
            // session bus the answer differs, and the app would register there instead of here.
            owned_ = code == 1;
            g_variant_unref(reply);
        }
    }
    // Unregisters before dropping the connection, since the handlers hold a raw pointer to this
    // object. Both checks cover a constructor that returned early.
    ~WatcherPeer() {
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (bus_) g_object_unref(bus_);
    }
    bool owned() const { return owned_; }
    bool registered() const { return !sender_.empty(); }
    const std::string& sender() const { return sender_; }
    const std::string& path() const { return path_; }

    // An asynchronous call from the peer's side; reply null on error.
    void call(const std::string& dest, const std::string& path, const char* iface, const char* method,
              GVariant* params, std::function<void(GVariant*)> done) {
        // Has to be asynchronous: the tray that answers lives in this process and is served by the
        // same main loop. A blocking call would stop that loop and run into its own 5000 ms
        // timeout.
        g_dbus_connection_call(
            bus_, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // The C callback carries a single pointer, so the function travels on the heap.
                // This takes it back and frees it once the callback ends.
                std::unique_ptr<std::function<void(GVariant*)>> cb(static_cast<std::function<void(GVariant*)>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                // Records the failure but still goes on to the callback with a null reply, so the
                // script step can call its done and the later steps get their turn.
                if (error) ADD_FAILURE() << error->message;
                g_clear_error(&error);
                (*cb)(reply);
                // The callback only borrows the reply. Whatever it wants to keep, it must copy or
                // reference before it returns.
                if (reply) g_variant_unref(reply);
            },
            new std::function<void(GVariant*)>(std::move(done)));
    }
    void property(const std::string& dest, const std::string& path, const char* iface, const char* name,
                  std::function<void(GVariant*)> done) {
        // Reads through the standard Properties interface, whose Get wraps the value in a variant.
        // The wrapper is taken off here, so done receives the bare value, or null when the call
        // failed, and must not keep it past its return.
        call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
             [done](GVariant* reply) {
                 GVariant* value = nullptr;
                 if (reply) g_variant_get(reply, "(v)", &value);
                 done(value);
                 if (value) g_variant_unref(value);
             });
    }

private:
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    // Both stay empty until an item registers. A second registration would replace the first.
    std::string sender_;
    std::string path_;
};

// One visible entry of the exported menu. The id is what a later "clicked" event must name. The
// enabled default matters because the menu protocol leaves out properties that have their default
// value.
struct MenuLine {
    int id = 0;
    std::string text;  // "-" for a separator
    bool enabled = true;
};

// The top level of a GetLayout answer.
std::vector<MenuLine> menu_lines(GVariant* reply) {
    // A failed call gives an empty list, so callers check the size before they index.
    std::vector<MenuLine> out;
    if (!reply) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    // The answer is a revision and a root node of id, properties and children. The "@" keeps the
    // root as one value, whose third member, index 2, is the array of children.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child sits in a variant of its own, so a pass through the loop takes references on
        // the box, the child and its properties, and all three are released at the end of the
        // pass.
        GVariant* child = g_variant_get_variant(boxed);
        MenuLine line;
        GVariant* props = nullptr;
        // The null skips the entry's own children: submenus are not followed.
        g_variant_get(child, "(i@a{sv}av)", &line.id, &props, nullptr);
        const gchar* text = nullptr;
        // Checks the type before the label, because a separator is recognised by its type. The
        // "&s" format lends a pointer into props, so the text has to be copied before props is
        // released.
        if (g_variant_lookup(props, "type", "&s", &text) && std::strcmp(text, "separator") == 0) {
            line.text = "-";
        } else if (g_variant_lookup(props, "label", "&s", &text)) {
            line.text = text;
        }
        // Must be gboolean, not bool: GLib writes an int-sized value through the pointer. When the
        // property is absent, line.enabled keeps its default of true.
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) line.enabled = enabled;
        gboolean visible = TRUE;
        // Missing counts as visible; only an explicit false hides the entry. Hidden entries are
        // dropped, so an index such as lines[4] in the tests counts visible entries only.
        bool shown = !g_variant_lookup(props, "visible", "b", &visible) || visible;
        if (shown) out.push_back(line);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
}

// Checks pred on the main loop every 50 ms, the first time after 50 ms, and runs done once when it
// holds. There is no limit of its own: a caller that wants one builds it into pred, as the resume
// test does. Whatever both functions capture by reference must outlive the wait.
void wait_until(std::function<bool()> pred, std::function<void()> done) {
    auto* heap = new std::pair<std::function<bool()>, std::function<void()>>(std::move(pred), std::move(done));
    g_timeout_add(50, +[](gpointer data) -> gboolean {
        auto* p = static_cast<std::pair<std::function<bool()>, std::function<void()>>*>(data);
        if (!p->first()) return G_SOURCE_CONTINUE;
        // The function being called is stored in p, so p can only be deleted after it returns.
        p->second();
        delete p;
        return G_SOURCE_REMOVE;
    }, heap);
}

// Each step starts an asynchronous action and calls done from its callback, because the app's loop
// must keep turning to answer. The results go into locals declared before run_app and are checked
// after it returns.
TEST(Window, TrayMenuOverAStatusNotifierWatcher) {
    AppEnv env;
    env.with_tray = true;
    WatcherPeer watcher;
    ASSERT_TRUE(watcher.owned());
    Script script;
    std::string title, menu_path, english_title, english_desc;
    std::vector<MenuLine> lines, english;
    bool shown_by_allow = false;
    std::string confirm_seen;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        GtkWidget* window = gtk::main_window(*handle);
        script.then([view](auto done) {
            await_js(view, "return document.readyState === 'complete' && !!window.__VORLO_IPC__;", "true",
                     [done](bool) { done(); });
        });
        // The item's bus name and path are unknown until it registers, and the D-Bus steps after
        // this one are addressed with them.
        script.then([&](auto done) { wait_until([&] { return watcher.registered(); }, done); });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "Title",
                             [&, done](GVariant* v) {
                                 if (v) title = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "Menu",
                             [&, done](GVariant* v) {
                                 // The string belongs to the borrowed value and is copied here. It
                                 // is the object path at which the menu steps below call the
                                 // dbusmenu interface.
                                 if (v) menu_path = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        script.then([&](auto done) {
            watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new_parsed("(0, -1, @as [])"), [&, done](GVariant* reply) {
                             lines = menu_lines(reply);
                             done();
                         });
        });
        // In English from the next refresh on.
        script.then([&, view, handle](auto done) {
            call_js(view, "await window.__VORLO_IPC__.invoke('settings.set', {key: 'language', value: 'en'}); return true;",
                    [&, handle, done](std::string) {
                        gtk::rules_view(*handle).refresh_tray();
                        // Waits for a moment when the main context has nothing pending, so that
                        // work the refresh put on the loop is done before the layout is read
                        // again.
                        wait_until([] { return !g_main_context_pending(nullptr); }, [&, done] {
                            watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "GetLayout",
                                         g_variant_new_parsed("(0, -1, @as [])"), [&, done](GVariant* reply) {
                                             english = menu_lines(reply);
                                             done();
                                         });
                        });
                    });
        });
        // Hosts show the title and, under it, the icon's description: both
        // follow the language, though the image stays the same.
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "Title",
                             [&, done](GVariant* v) {
                                 if (v) english_title = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "IconAccessibleDesc",
                             [&, done](GVariant* v) {
                                 if (v) english_desc = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        // The listener has to be in place before "allow" is chosen, since an event emitted earlier
        // would not be recorded.
        script.then([view](auto done) {
            call_js(view,
                    "window.__confirm = []; window.__VORLO_IPC__.listen('shell:confirm-allow-temp',"
                    " (e) => window.__confirm.push(e.payload)); return true;",
                    [done](std::string) { done(); });
        });
        // Choosing "allow" shows the hidden window and asks the page to confirm.
        script.then([&, window, view](auto done) {
            // Hidden first, so that finding the window visible afterwards shows that the menu
            // choice brought it back.
            gtk_widget_hide(window);
            // The fifth visible line, with 0 as the fallback when the layout was not read. The id
            // comes from the layout fetched before the language change, so this step also relies
            // on ids surviving a tray refresh. The table below expects the entry to be disabled;
            // the event is sent to it regardless.
            int allow = lines.size() > 4 ? lines[4].id : 0;
            watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", allow, "clicked", g_variant_new_int32(0), 0u), [&, window, view, done](GVariant*) {
                             wait_until([window] { return gtk_widget_get_visible(window); }, [&, view, done] {
                                 shown_by_allow = true;
                                 // Results are compared as JSON text. One event with an empty
                                 // object makes the page return the string [{}], which as JSON
                                 // carries quotes of its own; no event or two events would not
                                 // match.
                                 await_js(view, "return JSON.stringify(window.__confirm);", "\"[{}]\"",
                                          [&, done](bool ok) {
                                              confirm_seen = ok ? "seen" : "missing";
                                              done();
                                          });
                             });
                         });
        });
        // "quit" ends the app.
        script.then([&](auto) {
            // The last visible line. This step never calls done: the app's loop ends with it, so
            // the reply may not arrive and its callback does nothing.
            int quit = lines.empty() ? 0 : lines.back().id;
            watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u), [](GVariant*) {});
        });
        script.run();
    });

    // The checks stand outside the steps because a failing ASSERT only returns from the function
    // it is in; inside a callback it would leave the script waiting for done.
    EXPECT_EQ(status, 0);
    // No daemon answers under the fake root; the app starts in Chinese.
    EXPECT_EQ(title, "Vorlo：未隔离");
    // Stops here on any other count, as the loop below uses the same index for the seven rows of
    // want.
    ASSERT_EQ(lines.size(), 7u);
    const std::pair<const char*, bool> want[] = {
        {"● 未隔离", false}, {"通道：还没设置", false}, {"-", true}, {"打开 Vorlo", true},
        {"暂时解除隔离 15 分钟…", false}, {"-", true}, {"退出", true},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, want[i].first) << i;
        // The enabled flag of a separator is not compared, so the value given for "-" in the table
        // has no effect.
        if (lines[i].text != "-") {
            EXPECT_EQ(lines[i].enabled, want[i].second) << i;
        }
    }
    std::vector<std::string> english_texts;
    // For the English menu only the texts are compared, not the enabled flags.
    for (const auto& l : english) english_texts.push_back(l.text);
    EXPECT_EQ(english_texts, (std::vector<std::string>{"● Not isolated", "Channel: not set", "-", "Open Vorlo",
                                                       "Pause isolation for 15 minutes…", "-", "Quit"}));
    EXPECT_EQ(english_title, "Vorlo: Not isolated");
    EXPECT_EQ(english_desc, "Vorlo: Not isolated");
    EXPECT_TRUE(shown_by_allow);
    EXPECT_EQ(confirm_seen, "seen");
}

// A pause the daemon pushes puts resume after allow; choosing resume reaches
// the daemon.
TEST(Window, APushedPauseAddsResumeThatReachesTheDaemon) {
    AppEnv env;
    env.with_tray = true;
    WatcherPeer watcher;
    ASSERT_TRUE(watcher.owned());
    // The folder must exist before the fake daemon opens its socket in it.
    fs::create_directories(env.dir / "root/var/run/brenmoor");
    State protecting;
    protecting.light = Light::Protected;
    State paused;
    paused.light = Light::AllowedTemp;
    {
        std::time_t until = std::time(nullptr) + 900;
        // 900 seconds ahead is 15 minutes, written in UTC to agree with the "Z" at the end: at
        // 10:00:00 UTC the text ends in "T10:15:00Z". That is 20 characters, well within the
        // buffer.
        std::tm tm{};
        gmtime_r(&until, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        paused.temp_allow_until = text;
    }
    // The handler captures the two states by reference. They are declared before the daemon and so
    // destroyed after it.
    testing::FakeDaemon daemon(env.dir / "root/var/run/brenmoor/main.sock", [&](const testing::FakeRequest& r) {
        using testing::FakeDaemon;
        using testing::FakeStep;
        // The subscription is confirmed at once and the pause follows 1.5 seconds later, which
        // gives the app time to start up in the protected state and then meet the pause as a
        // change.
        if (r.request.cmd == "subscribe")
            return std::vector{FakeDaemon::ok(r, nullptr), FakeStep::wait(std::chrono::milliseconds(1500)),
                               FakeStep::event(EventFrame{"state.changed", paused.to_value()})};
        // Stays at protected even after the push, so a tray that shows the pause must have taken
        // it from the event and not from asking again.
        if (r.request.cmd == "state.get") return std::vector{FakeDaemon::ok(r, protecting.to_value())};
        return std::vector{FakeDaemon::ok(r, {{"ok", true}, {"error_code", nullptr}})};
    });
    Script script;
    std::string menu_path, title, desc;
    std::vector<MenuLine> lines;
    bool resumed = false;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        AppHandle& app = gtk::rules_view(*handle);
        script.then([&](auto done) { wait_until([&] { return watcher.registered(); }, done); });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "Menu",
                             [&, done](GVariant* v) {
                                 if (v) menu_path = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        // Polls the layout until resume shows.
        script.then([&](auto done) {
            // The function is shared because each retry runs from a later timer, after this step
            // has returned. It starts with 100 tries left, 100 ms apart, so it gives up after a
            // little over ten seconds.
            auto poll = std::make_shared<std::function<void(int)>>();
            *poll = [&, done, poll](int tries) {
                watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new_parsed("(0, -1, @as [])"), [&, done, poll, tries](GVariant* reply) {
                                 lines = menu_lines(reply);
                                 // Eight lines are the usual seven plus resume. When the tries run
                                 // out the step still finishes, and the size check after the run
                                 // reports the short list.
                                 if (lines.size() == 8 || tries <= 0) return done();
                                 // A one-shot timer: it owns its heap copy of the function, runs
                                 // it once and removes itself.
                                 g_timeout_add(100, +[](gpointer p) -> gboolean {
                                     std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                                     (*f)();
                                     return G_SOURCE_REMOVE;
                                 }, new std::function<void()>([poll, tries] { (*poll)(tries - 1); }));
                             });
            };
            (*poll)(100);
        });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "Title",
                             [&, done](GVariant* v) {
                                 if (v) title = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        script.then([&](auto done) {
            watcher.property(watcher.sender(), watcher.path(), "org.kde.StatusNotifierItem", "IconAccessibleDesc",
                             [&, done](GVariant* v) {
                                 if (v) desc = g_variant_get_string(v, nullptr);
                                 done();
                             });
        });
        script.then([&](auto done) {
            // Resume stands directly after allow, at index 5. The fallback 0 avoids reading past a
            // list that never grew.
            int resume = lines.size() == 8 ? lines[5].id : 0;
            watcher.call(watcher.sender(), menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", resume, "clicked", g_variant_new_int32(0), 0u), [&, done](GVariant*) {
                             auto start = g_get_monotonic_time();
                             // The click is answered before the daemon has necessarily seen the
                             // command, so its request log is polled. After ten seconds the wait
                             // ends anyway, which lets the quit step run and leaves the failure to
                             // the check on resumed.
                             wait_until([&, start] {
                                 for (const auto& r : daemon.requests())
                                     if (r.request.cmd == "protect.resume") resumed = true;
                                 return resumed || g_get_monotonic_time() - start > 10 * G_USEC_PER_SEC;
                             }, done);
                         });
        });
        script.then([&](auto) { shell::quit(app); });
        script.run();
    });

    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 8u);
    // rfind with position 0 tests for a prefix. What follows it depends on the time of the run, so
    // it is not compared.
    EXPECT_EQ(lines[4].text.rfind("解除隔离 · ", 0), 0u) << lines[4].text;
    EXPECT_FALSE(lines[4].enabled);
    EXPECT_EQ(lines[5].text, "立即恢复隔离");
    EXPECT_TRUE(lines[5].enabled);
    EXPECT_EQ(title.rfind("Vorlo：解除隔离 · ", 0), 0u) << title;
    // The new image is described by the state it shows, not the one before.
    EXPECT_EQ(desc.rfind("Vorlo：解除隔离 · ", 0), 0u) << desc;
    EXPECT_TRUE(resumed);
    for (const auto& r : daemon.requests()) {
        if (r.request.cmd != "protect.resume") continue;
        // The key must be present with a null value; leaving it out fails too. The order of the
        // tests matters, since indexing a const JSON object with a missing key is not allowed.
        EXPECT_TRUE(r.request.args.is_object() && r.request.args.contains("session_minutes") &&
                    r.request.args["session_minutes"].is_null())
            << r.request.args.dump();
    }
}

// No WatcherPeer is made here, so nothing owns the watcher's name for the app to find. Focus
// events are passed straight to the window rules, so the test does not depend on a window manager
// giving focus.
TEST(Window, WithoutAWatcherNoTrayAndTheAppearanceFollowsTheFocus) {
    AppEnv env;
    env.with_tray = true;
    // Made before the app starts, so that the tray message at start-up is caught, and after env,
    // whose folder holds the file. Destruction runs the other way round: standard error is
    // restored before env goes.
    StderrCapture err(env.dir / "stderr.txt");
    Script script;
    std::string info, init_accent, init_fill, want_accent, want_fill, accent_again, a11y_unchanged, a11y_seen;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        GtkWidget* window = gtk::main_window(*handle);
        GdkRGBA colour{};
        // Works out the expected accent from the window's own theme colour, so the test holds for
        // whichever theme is installed. Without such a colour want_accent stays empty, which the
        // checks at the end report.
        if (gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_selected_bg_color", &colour)) {
            auto pair = a11y::accent_from_components(colour.red, colour.green, colour.blue);
            want_accent = pair.accent;
            want_fill = pair.accent_fill;
        }
        AppHandle& app = gtk::rules_view(*handle);
        script.then([view](auto done) {
            await_js(view, "return document.readyState === 'complete' && !!window.__VORLO_IPC__;", "true",
                     [done](bool) { done(); });
        });
        script.then([&, view](auto done) {
            call_js(view, "return (await window.__VORLO_IPC__.invoke('shell.info', {})).tray_available;",
                    [&, done](std::string s) {
                        info = s;
                        done();
                    });
        });
        script.then([&, view](auto done) {
            // Joins both start-up colours with a space so that one comparison covers the pair.
            call_js(view, "return window.__VASTEL_SHELL__.accent + ' ' + window.__VASTEL_SHELL__.accent_fill;",
                    [&, done](std::string s) {
                        init_accent = s;
                        done();
                    });
        });
        // Clears the accent set at start-up. When the property shows up again, it must have been
        // set after this step.
        script.then([view](auto done) {
            call_js(view,
                    "window.__a11y = []; window.__VORLO_IPC__.listen('shell:a11y', (e) => window.__a11y.push(e.payload));"
                    " document.documentElement.style.removeProperty('--sys-accent'); return true;",
                    [done](std::string) { done(); });
        });
        // Unchanged flags: no event, but the accent is set again.
        script.then([&, view](auto done) {
            app::on_window_event(app, "main", app::WindowEvent::FocusGained);
            // Waits for the accent before counting events: by then the refresh has reached the
            // page, so a count of 0 is not just a count taken too early.
            await_js(view, "return document.documentElement.style.getPropertyValue('--sys-accent');",
                     nlohmann::json(want_accent).dump(), [&, view, done](bool ok) {
                         accent_again = ok ? "set" : "missing";
                         call_js(view, "return window.__a11y.length;", [&, done](std::string s) {
                             a11y_unchanged = s;
                             done();
                         });
                     });
        });
        script.then([&, view](auto done) {
            // Turning animations off is what flips reduce_motion. The page's list must then hold
            // exactly one entry, which also confirms that the earlier focus event added none.
            g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
            app::on_window_event(app, "main", app::WindowEvent::FocusGained);
            await_js(view, "return JSON.stringify(window.__a11y);",
                     nlohmann::json(R"([{"reduce_motion":true,"reduce_transparency":false}])").dump(),
                     [&, done](bool ok) {
                         a11y_seen = ok ? "seen" : "missing";
                         done();
                     });
        });
        script.then([&](auto) { shell::quit(app); });
        script.run();
    });

    std::string errors = err.text();
    EXPECT_EQ(status, 0);
    // Searched for rather than compared as a whole, because other code in the process may write to
    // standard error too.
    EXPECT_NE(errors.find("[vastel] tray unavailable: no status notifier host\n"), std::string::npos) << errors;
    EXPECT_EQ(info, "false");
    // An empty expectation would make the accent comparisons below meaningless, so the test stops
    // here.
    ASSERT_FALSE(want_accent.empty()) << "the theme has no selection colour";
    // Dumping the string as JSON adds the quotes that the page's result carries.
    EXPECT_EQ(init_accent, nlohmann::json(want_accent + " " + want_fill).dump());
    EXPECT_EQ(accent_again, "set");
    EXPECT_EQ(a11y_unchanged, "0");
    EXPECT_EQ(a11y_seen, "seen");
}

}  // namespace
}  // namespace vorlo
