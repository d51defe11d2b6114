// The view's drag signals, seen before the web view handles them: a motion
// is "over", a leave "leave", and a drop "drop" with the paths of the
// drag's text/uri-list. The web view asks for the drag's data while it
// moves, so the list has usually arrived by the drop; when not, the drop
// waits for it. GTK emits a leave right before each drop.
#include "dropping.hpp"

#include <optional>

#include "gtk_handle.hpp"
#include "shell/drag_drop.hpp"

namespace vorlo::gtk {

namespace {

struct DropWatch {
    std::weak_ptr<GtkAppHandle> handle;
    GdkDragContext* context = nullptr;  // identity only, never dereferenced
    std::optional<std::vector<std::string>> paths;
    bool dropping = false;

    void follow(GdkDragContext* drag) {
        if (drag == context) return;
        context = drag;
        paths.reset();
        dropping = false;
    }
    void tell(const nlohmann::json& payload) {
        if (auto h = handle.lock()) h->emit(drag_drop::kEvent, payload);
    }
    void dropped() {
        tell(drag_drop::drop(*paths));
        context = nullptr;
        paths.reset();
        dropping = false;
    }
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* drag) {
    for (GList* t = gdk_drag_context_list_targets(drag); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    return false;
}

gboolean drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) {
    auto* watch = static_cast<DropWatch*>(data);
    watch->follow(drag);
    watch->tell(drag_drop::over());
    return FALSE;
}

void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    static_cast<DropWatch*>(data)->tell(drag_drop::leave());
}

gboolean drop_on(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
    auto* watch = static_cast<DropWatch*>(data);
    watch->follow(drag);
    if (watch->paths) {
        watch->dropped();
    } else if (offers_uri_list(drag)) {
        watch->dropping = true;
        gtk_drag_get_data(widget, drag, uri_list(), time);
    } else {
        // Nothing with a path was dropped.
        watch->paths.emplace();
        watch->dropped();
    }
    return FALSE;
}

void drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint, guint,
                        gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list()) return;
    auto* watch = static_cast<DropWatch*>(data);
    watch->follow(drag);
    gchar** uris = gtk_selection_data_get_uris(selection);
    watch->paths = local_paths(uris);
    g_strfreev(uris);
    if (watch->dropping) watch->dropped();
}

}  // namespace

std::vector<std::string> local_paths(char** uris) {
    std::vector<std::string> paths;
    for (char** uri = uris; uri && *uri; ++uri) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
        if (local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

void watch_drops(WebKitWebView* view, const std::shared_ptr<GtkAppHandle>& handle) {
    auto* watch = new DropWatch{handle};
    g_object_set_data_full(G_OBJECT(view), "vorlo-drop-watch", watch, +[](gpointer p) { delete static_cast<DropWatch*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion), watch);
    g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave), watch);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drop_on), watch);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), watch);
}

}  // namespace vorlo::gtk
