/*
 * Turns the allowed ports into text and back, for the file and the command line. Both forms go
 * through parse, so they follow the same rules.
 */
#include "daemon-macos/fence/local_ports.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::allow_local_ports {

namespace {

std::filesystem::path file_of(const Layout& layout) { return layout.state_dir() / std::string(kFile); }

}  // namespace

List parse(std::string_view text) {
    std::vector<std::uint16_t> out;
    for (std::string_view line : text::lines(text)) {
        std::string kept;
        // Blanks go wherever they stand, so "80 80" reads as 8080. The length counts leading
        // zeros: "000080" is skipped.
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') kept += c;
        if (kept.size() > 5) continue;
        // The range is checked before narrowing, as 99999 would wrap to 34463 in 16 bits.
        if (auto v = text::all_ascii_digits(kept) ? text::parse_unsigned(kept) : std::nullopt; v && holds(static_cast<std::int64_t>(*v)))
            out.push_back(static_cast<std::uint16_t>(*v));
    }
    return List::of(std::move(out));
}

List parse_list(std::string_view text) {
    std::string lines(text);
    std::replace(lines.begin(), lines.end(), ',', '\n');
    return parse(lines);
}

// Failing to an empty list is the strict side: no port is then cut out of the blocked ones.
List read(const Sys& sys, const Layout& layout) {
    const auto path = file_of(layout);
    if (!sys.is_regular_file(path)) return {};
    auto text = sys.read_string(path);
    if (!text) return {};
    return parse(*text);
}

Result<void, Fail> write(Sys& sys, const Layout& layout, const List& list) {
    std::string text;
    for (auto port : list.ports()) text += std::to_string(port) + "\n";
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    return sys.write_atomic(file_of(layout), text, 0644, Owner::root_wheel());
}

}  // namespace vorlo::allow_local_ports
