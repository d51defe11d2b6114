#pragma once
// Everything the desktop shell needs before its first window exists, compiled
// in and assembled once by app::build_context.
#include <cstdint>
#include <span>
#include <string_view>

#include "app/assets.hpp"

namespace vorlo::app {

struct AppConfig {
    std::string_view product_name;   // "Vorlo", also the window title
    std::string_view version;        // "0.1.7"
    std::string_view identifier;     // "app.brenmoor.desktop", also names the data directory
    std::string_view minimum_macos;  // "10.13"
    std::span<const std::string_view> bundle_icons;  // paths under icons/
    std::string_view policy;         // the content security policy
    std::string_view start_page;     // "index.html"
};

// A straight (not premultiplied) RGBA image, rows top to bottom.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const unsigned char> rgba;
};

// What the page of one window may ask of the shell beyond the application's
// own dotted commands (those pass the command bridge's lists instead).
struct PermissionSet {
    std::string_view window;  // "main"; a page in any other window holds nothing
    std::span<const std::string_view> facilities;
    bool allows(std::string_view window_label, std::string_view facility) const;
};

struct Context {
    AppConfig config;
    AssetMap assets;
    Icon default_window_icon;  // 32 x 32
    std::string_view package_name;
    std::string_view package_version;
    PermissionSet permissions;
};

// Called once by the app's start, on a thread of its own; the record and
// everything it points at live as long as the process.
Context build_context();

}  // namespace vorlo::app
