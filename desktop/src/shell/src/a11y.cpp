#include "shell/a11y.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vorlo::a11y {

namespace {

int to_byte(double value) { return static_cast<int>(std::clamp(std::round(value), 0.0, 255.0)); }

std::string hex_colour(int r, int g, int b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", r, g, b);
    return buf;
}

}  // namespace

AccentPair accent_from_components(double red, double green, double blue) {
    // std::round rounds halves away from zero; NaN counts as 0.
    auto accent = [](double c) { return to_byte(std::clamp(std::isnan(c) ? 0.0 : c, 0.0, 1.0) * 255.0); };
    int r = accent(red), g = accent(green), b = accent(blue);
    auto fill = [](int byte) { return to_byte(byte * 0.8); };
    return {hex_colour(r, g, b), hex_colour(fill(r), fill(g), fill(b))};
}

std::string accent_script(const AccentPair& pair) {
    return ";document.documentElement.style.setProperty('--sys-accent','" + pair.accent +
           "');document.documentElement.style.setProperty('--sys-accent-fill','" + pair.accent_fill + "');";
}

void emit_a11y(AppHandle& app, ReduceFlags flags) {
    app.emit("shell:a11y",
             {{"reduce_transparency", flags.reduce_transparency}, {"reduce_motion", flags.reduce_motion}});
}

void focus_refresh(AppHandle& app) {
    ReduceFlags flags = app.reduce_flags();
    ReduceFlags old = app.shell_state().swap_a11y(flags);
    if (flags != old) emit_a11y(app, flags);
    if (!app.has_main_window()) return;
    if (auto accent = app.accent_colors()) app.run_page_script(accent_script(*accent));
}

}  // namespace vorlo::a11y
