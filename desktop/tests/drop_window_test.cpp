// A real drop on the window under Xvfb: a second window of this process
// offers a file as text/uri-list, the X test extension drags it with the
// pointer onto the web view, and the page hears the shell's reports: over
// while moving, then the drop with the file's local path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "gtk_shell/gtk_app.hpp"
#include "testing/files.hpp"
#include "window_steps.hpp"

// Xlib last: its macros clash with the test framework's names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace window_steps;

struct Point {
    int x, y;
};

// The screen position of a widget's centre.
Point centre(GtkWidget* widget) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return {x + a.x + a.width / 2, y + a.y + a.height / 2};
}

// Pointer steps, one every 40 ms: press at the start, move in small steps
// to the end, release there; then done().
void drag_with_pointer(Point from, Point to, std::function<void()> done) {
    struct Drag {
        std::vector<std::function<void(Display*)>> steps;
        std::size_t next = 0;
        std::function<void()> done;
    };
    auto* drag = new Drag;
    drag->steps.push_back([from](Display* d) { XTestFakeMotionEvent(d, -1, from.x, from.y, CurrentTime); });
    drag->steps.push_back([](Display* d) { XTestFakeButtonEvent(d, 1, 1, CurrentTime); });
    const int n = 24;
    for (int i = 1; i <= n; ++i) {
        Point p{from.x + (to.x - from.x) * i / n, from.y + (to.y - from.y) * i / n};
        drag->steps.push_back([p](Display* d) { XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime); });
    }
    // A few moves on the spot, so the view has asked for the drag's data.
    for (int i = 0; i < 6; ++i)
        drag->steps.push_back([to, i](Display* d) { XTestFakeMotionEvent(d, -1, to.x + i % 2, to.y, CurrentTime); });
    drag->steps.push_back([](Display* d) { XTestFakeButtonEvent(d, 1, 0, CurrentTime); });
    drag->done = std::move(done);
    g_timeout_add(40, +[](gpointer data) -> gboolean {
        auto* d = static_cast<Drag*>(data);
        Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        d->steps[d->next++](display);
        XFlush(display);
        if (d->next < d->steps.size()) return G_SOURCE_CONTINUE;
        d->done();
        delete d;
        return G_SOURCE_REMOVE;
    }, drag);
}

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

TEST(Window, ADropOnTheViewReportsItsLocalPath) {
    gtk_init(nullptr, nullptr);  // the display the checks below ask for
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs X11";
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &event, &error, &major, &minor))
        GTEST_SKIP() << "no X test extension";
    AppEnv env;
    const fs::path key = env.dir / "keys" / "drop me #1.vlkey";
    fs::create_directories(key.parent_path());
    testing::spit(key, "k");
    gchar* uri = g_filename_to_uri(key.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    std::string reports;
    Script script;

    int status = gtk::run_app(std::vector<std::string>{"Vorlo"}, env.env(), [&](const std::shared_ptr<gtk::GtkAppHandle>& handle) {
        watchdog(90);
        WebKitWebView* view = gtk::main_view(*handle);
        GtkWidget* window = gtk::main_window(*handle);
        ASSERT_NE(view, nullptr);
        gtk_window_move(GTK_WINDOW(window), 0, 0);

        GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
        gtk_window_move(GTK_WINDOW(source), 600, 40);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(source), box);
        GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), uri);
        gtk_widget_show_all(source);

        script.then([view](auto done) {
            await_js(view, "return document.readyState === 'complete' && !!window.__VORLO_IPC__;", "true",
                     [done](bool) { done(); });
        });
        script.then([view](auto done) {
            call_js(view,
                    "window.__drops = []; window.__VORLO_IPC__.listen('shell:drag-drop',"
                    " (e) => window.__drops.push(e.payload)); return true;",
                    [done](std::string) { done(); });
        });
        script.then([box, view](auto done) { drag_with_pointer(centre(box), centre(GTK_WIDGET(view)), done); });
        script.then([&, view](auto done) {
            std::string drop = nlohmann::json{{"type", "drop"}, {"paths", {key.string()}}}.dump();
            await_js(view,
                     "const d = window.__drops; return d.some((e) => e.type === 'over') &&"
                     " JSON.stringify(d.filter((e) => e.type === 'drop'));",
                     nlohmann::json("[" + drop + "]").dump(), [&, view, done](bool) {
                         call_js(view, "return JSON.stringify(window.__drops.filter((e) => e.type !== 'over'));",
                                 [&, done](std::string s) {
                                     reports = s;
                                     done();
                                 });
                     });
        });
        script.then([handle](auto) { gtk::rules_view(*handle).request_exit(0); });
        script.run();
    });
    g_free(uri);

    EXPECT_EQ(status, 0);
    // GTK leaves the view right before each drop.
    auto text = nlohmann::json::parse(reports, nullptr, false);
    ASSERT_TRUE(text.is_string()) << reports;
    EXPECT_EQ(nlohmann::json::parse(text.get<std::string>(), nullptr, false),
              nlohmann::json::parse(R"([{"type":"leave"},{"type":"drop","paths":[)" +
                                    nlohmann::json(key.string()).dump() + "]}]"));
}

}  // namespace
}  // namespace vorlo
