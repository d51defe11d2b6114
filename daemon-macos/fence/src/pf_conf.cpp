// The marked block in "/etc/pf.conf" that makes pf load our anchor at boot.
#include <string>
#include <vector>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"

namespace vorlo::pf {

namespace {

std::string begin_line(std::string_view anchor) { return "# BEGIN " + std::string(anchor); }
std::string end_line(std::string_view anchor) { return "# END " + std::string(anchor); }

std::string block_for(std::string_view anchor, const std::string& file) {
    const std::string a(anchor);
    return "\n" + begin_line(a) + "\nanchor \"" + a + "\"\nload anchor \"" + a + "\" from \"" + file + "\"\n" +
           end_line(a) + "\n";
}

}  // namespace

Result<void, Fail> add_pf_conf_block(Sys& sys, const Layout& layout) {
    const std::filesystem::path conf(kPfConf);
    // Only a missing pf.conf is an empty one: a file we cannot read (an I/O
    // error, a folder, bytes that are not UTF-8) still holds the system's
    // rules, and replacing it with our block alone would lose them.
    std::string current;
    if (auto read = sys.read_string(conf)) {
        current = std::move(*read);
    } else if (!read.error().not_found()) {
        return unexpected(Fail("PF_CONF_WRITE_FAILED", read.error().text));
    }
    if (pf_conf_has_block(current, kAnchor)) return {};

    const std::string next = current + block_for(kAnchor, path_text(Layout::pf_anchor_file()));
    VORLO_TRY_VOID(sys.pf_conf_vet(conf, current, next, layout.state_dir() / std::string(kFirstSeenFile)));
    auto w = sys.write_atomic(conf, next, 0644, Owner::root_wheel());
    if (!w) return unexpected(Fail("PF_CONF_WRITE_FAILED", w.error().text));
    if (!sys.pf_conf_reload(conf)) return unexpected(fail_path("PF_CONF_RELOAD_FAILED", conf));
    sys.step(path_text(conf) + ": anchor \"" + std::string(kAnchor) + "\" block appended");
    return {};
}

Result<void, Fail> remove_pf_conf_block(Sys& sys, const Layout&, std::string_view anchor) {
    const std::filesystem::path conf(kPfConf);
    auto current = sys.read_string(conf);
    if (!current || !pf_conf_has_block(*current, anchor)) return {};
    VORLO_TRY_VOID(sys.write_atomic(conf, pf_conf_without_block(*current, anchor), 0644, Owner::root_wheel()));
    (void)sys.pf_conf_reload(conf);
    sys.step(path_text(conf) + ": block " + std::string(anchor) + " removed");
    return {};
}

bool pf_conf_has_block(std::string_view text, std::string_view anchor) {
    const std::string begin = begin_line(anchor);
    for (std::string_view line : text::lines(text))
        if (line == begin) return true;
    return false;
}

std::string pf_conf_without_block(std::string_view text, std::string_view anchor) {
    const std::string begin = begin_line(anchor);
    const std::string end = end_line(anchor);
    const std::vector<std::string_view> lines = text::lines(text);
    // A BEGIN line opens a block only when an END line follows it somewhere;
    // a lone one drops only itself, so nothing after it is lost.
    size_t last_end = lines.size();
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i] == end) {
            last_end = i;
            break;
        }
    std::vector<std::string_view> out;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line == begin) {
            if (!out.empty() && out.back().empty()) out.pop_back();
            if (last_end != lines.size() && i < last_end) inside = true;
        } else if (line == end) {
            inside = false;
        } else if (!inside) {
            out.push_back(line);
        }
    }
    std::string result;
    for (std::string_view line : out) {
        result += line;
        result += '\n';
    }
    return result;
}

}  // namespace vorlo::pf
