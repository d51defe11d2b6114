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
    // Lines as byte ranges [start, next start), so that what is not ours
    // comes back byte for byte: line ends as they were (CRLF stays CRLF), a
    // last line without its newline stays without.
    struct Line {
        size_t start, stop;  // stop: after its line end
        std::string_view body;
    };
    std::vector<Line> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        const size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view body = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        lines.push_back({at, stop, body});
        at = stop;
    }
    // A BEGIN line opens a block only when an END line follows it somewhere;
    // a lone one drops only itself, so nothing after it is lost.
    size_t last_end = lines.size();
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].body == end) {
            last_end = i;
            break;
        }
    std::string out;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.body == begin) {
            const bool opens = last_end != lines.size() && i < last_end;
            // The block was appended after one newline of its own, which
            // goes with it: an empty line before it, or the line end of a
            // last line that had none when the block is still last. A line
            // that follows the block keeps the line end before it.
            const bool empty_before = i > 0 && lines[i - 1].body.empty();
            if (opens && (empty_before || last_end + 1 == lines.size()) && !out.empty() && out.back() == '\n') {
                out.pop_back();
                if (!out.empty() && out.back() == '\r' && text.substr(line.start, line.stop - line.start).ends_with("\r\n"))
                    out.pop_back();
            }
            if (opens) inside = true;
        } else if (line.body == end) {
            inside = false;
        } else if (!inside) {
            out += text.substr(line.start, line.stop - line.start);
        }
    }
    return out;
}

}  // namespace vorlo::pf
