#include "daemon-macos/sys/group.hpp"

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_io.hpp"

namespace vorlo::group {

namespace {

std::vector<std::string> create_argv(std::string_view id, const std::string& name) {
    return {"/usr/sbin/dseditgroup", "-o", "create", "-r", "Brenmoor " + std::string(id), name};
}

}  // namespace

std::optional<std::uint32_t> gid_of(const Sys& sys, std::string_view name) {
    if (sys.fixture()) {
        auto v = sys.fixture_get(fixture_key::group(name));
        if (!v) return std::nullopt;
        return sys_detail::parse_u32(text::trim_unicode(*v));
    }
    auto answer = sys.query({"/usr/bin/dscl", ".", "-read", "/Groups/" + std::string(name), "PrimaryGroupID"});
    if (!answer) return std::nullopt;
    return parse_primary_group_id(*answer);
}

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

Result<std::uint32_t, Fail> ensure_group(const Sys& sys, std::string_view id) {
    const std::string name = layout::group_name(id);
    if (auto gid = gid_of(sys, name)) return *gid;
    if (sys.dry_run()) {
        sys.step("run /usr/sbin/dseditgroup -o create -r \"Brenmoor " + std::string(id) + "\" " + name);
        return kPlannedGid;
    }
    if (sys.fixture()) {
        if (sys.fixture_has(fixture_key::kGroupCreateFail)) return unexpected(Fail("GROUP_SETUP_FAILED", name));
        (void)sys.run(create_argv(id, name));
        sys.fixture_set(fixture_key::group(name), std::to_string(kPlannedGid));
    } else if (!sys.run(create_argv(id, name)).ok) {
        return unexpected(Fail("GROUP_SETUP_FAILED", name));
    }
    auto gid = gid_of(sys, name);
    if (!gid) return unexpected(Fail("GROUP_SETUP_FAILED", name));
    sys.step("isolation group " + name + " (" + std::to_string(*gid) + ") created");
    return *gid;
}

void delete_group(const Sys& sys, std::string_view name) {
    if (!sys.dry_run() && !gid_of(sys, name)) return;
    (void)sys.run({"/usr/sbin/dseditgroup", "-o", "delete", std::string(name)});
    if (sys.fixture()) sys.fixture_clear(fixture_key::group(name));
}

}  // namespace vorlo::group
