#include "app/context.hpp"

#include <algorithm>
#include <array>

#include "generated.hpp"

namespace vorlo::app {

namespace {

constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// The page of window "main" gets the shell's default set, all of them facts or
// handles that change nothing outside the page, and three additions the
// interface needs: clipboard text, the file-open dialog and dragging the
// window from its drag strips. Creating, closing, moving or showing windows,
// the message/ask/confirm/save dialogs, the URL opener, notifications,
// start-at-login and single-instance stay with the native side.
constexpr std::array<std::string_view, 22> kMainFacilities = {
    // the default set
    "app.name",
    "app.version",
    "app.identifier",
    "event.listen",
    "event.unlisten",
    "event.emit",
    "image",
    "menu",
    "tray",
    "path",
    "window.size",
    "window.position",
    "window.scale_factor",
    "window.focus_state",
    "window.visibility",
    "window.monitors",
    "webview.size",
    "webview.position",
    // beyond it
    "clipboard.read_text",
    "clipboard.write_text",
    "dialog.open",
    "window.start_dragging",
};

}  // namespace

bool PermissionSet::allows(std::string_view window_label, std::string_view facility) const {
    return window_label == window && std::find(facilities.begin(), facilities.end(), facility) != facilities.end();
}

Context build_context() {
    AssetMap assets;
    return Context{
        .config =
            AppConfig{
                .product_name = "Vorlo",
                .version = generated::kPackageVersion,
                .identifier = "app.brenmoor.desktop",
                .minimum_macos = "10.13",
                .bundle_icons = kBundleIcons,
                .policy = assets.policy(),
                .start_page = "index.html",
            },
        .assets = assets,
        .default_window_icon =
            Icon{
                .width = static_cast<std::uint32_t>(generated::kWindowIconSize),
                .height = static_cast<std::uint32_t>(generated::kWindowIconSize),
                .rgba = {generated::kWindowIconRgba, generated::kWindowIconSize * generated::kWindowIconSize * 4},
            },
        .package_name = generated::kPackageName,
        .package_version = generated::kPackageVersion,
        .permissions = PermissionSet{.window = "main", .facilities = kMainFacilities},
    };
}

}  // namespace vorlo::app
