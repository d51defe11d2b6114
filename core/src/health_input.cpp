/*
 * Tests a version against an optional lower and upper bound, and supplies the built-in list of
 * known bad releases that HealthInput::make loads into each input it creates.
 */
#include "core/health_input.hpp"

#include "core/health_text.hpp"

namespace vorlo {

VersionRange VersionRange::exact(std::string_view version) {
    return VersionRange{std::string(version), std::string(version)};
}

bool VersionRange::contains(std::string_view version) const {
    // Keeps unreadable text out even when neither bound is set. Both ends count as inside, so
    // exact("2.1.313") takes "v2.1.313" but not "2.1.314".
    if (!health::parse_version(version)) return false;
    if (min) {
        auto c = health::compare_versions(version, *min);
        if (!c || *c < 0) return false;
    }
    if (max) {
        auto c = health::compare_versions(version, *max);
        if (!c || *c > 0) return false;
    }
    return true;
}

HealthInput HealthInput::make(bool full, Language lang) {
    HealthInput in;
    in.known_bad = health::known_bad_builtin();
    in.full = full;
    in.lang = lang;
    return in;
}

namespace health {

std::vector<KnownBad> known_bad_builtin() {
    return {KnownBad{
        "Anthropic.claude-code",
        {EntryKind::Cursor},
        "2026-10-29 Cursor 扩展市场上出现的冒名恶意版本",
        "Malicious look-alike published on the Cursor marketplace on 2026-10-29",
        "2026-10-29",
        VersionRange::exact("2.1.313"),
    }};
}

}  // namespace health

}  // namespace vorlo
