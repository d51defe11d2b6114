#pragma once
// Drag and drop over the web view, reported to the page (shell/drag_drop.hpp).
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace vorlo::gtk {

class GtkAppHandle;

// The local paths of a text/uri-list's URIs (a null-terminated list);
// URIs of other schemes or of another host give none.
std::vector<std::string> local_paths(char** uris);

// Reports the view's drags to the page for as long as the view lives.
void watch_drops(WebKitWebView* view, const std::shared_ptr<GtkAppHandle>& handle);

}  // namespace vorlo::gtk
