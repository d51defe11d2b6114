#include "daemon-macos/sys/group.hpp"

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_io.hpp"

namespace vorlo::group {

std::optional<std::uint32_t> gid_of(const Sys& sys, std::string_view name) { return sys.group_gid(name); }

std::optional<std::uint32_t> parse_primary_group_id(std::string_view answer) {
    std::vector<std::string_view> pieces;
    std::string_view rest = answer;
    while (!rest.empty()) {
        size_t b = 0;
        while (b < rest.size() && text::is_ascii_space(rest[b])) ++b;
        size_t e = b;
        while (e < rest.size() && !text::is_ascii_space(rest[e])) ++e;
        if (e > b) pieces.push_back(rest.substr(b, e - b));
        rest = rest.substr(e);
    }
    if (pieces.size() < 2) return std::nullopt;
    return sys_detail::parse_u32(pieces[1]);
}

Result<std::uint32_t, Fail> ensure_group(Sys& sys, std::string_view id) {
    const std::string name = layout::group_name(id);
    // An existing group is never changed.
    if (auto gid = sys.group_gid(name)) return *gid;
    return sys.create_group(id, name);
}

void delete_group(Sys& sys, std::string_view name) { sys.delete_group(name); }

}  // namespace vorlo::group
