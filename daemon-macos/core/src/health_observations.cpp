// The daemon's half of the check-up input: what only root sees (marks on
// Claude's executables, leftovers of the earlier product, the live fence,
// the credentials file's mode, a profile overriding the managed settings)
// and its own exit state.
#include <array>

#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/editors.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/fence/local_ports.hpp"
#include "daemon-macos/install/retire.hpp"

namespace vorlo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kExtensionId = "anthropic.claude-code";
// Shown after a leftover's path: whose leftover it is.
constexpr const char* kEarlierProduct = "v5";

bool editor_kind(EntryKind k) { return k == EntryKind::Vscode || k == EntryKind::Cursor || k == EntryKind::Windsurf; }

// Where one device of the earlier product leaves things, in report order;
// "{}" is the device name.
struct ResiduePlace {
    const char* head;
    const char* tail;
    bool in_home;
};
constexpr std::array<ResiduePlace, 6> kResiduePlaces{{
    {"/Library/LaunchDaemons/com.harrowvane.", ".plist", false},
    {"/etc/pf.anchors/com.harrowvane.", "", false},
    {"/usr/local/libexec/harrow-vane/", "", false},
    {"/Library/Application Support/Harrowvane/", "", false},
    {"/Library/Application Support/ClaudeCode/managed-settings.d/zz-", "-remote-control.json", false},
    {"Library/Application Support/Kellowmere/", "", true},
}};

}  // namespace

HealthInput Core::health_input(bool full, Language in) {
    HealthInput hi = HealthInput::make(full, in);

    // Observed afresh: the snapshot's cached entries may be a minute old.
    for (const auto& path : marking::targets(sys, layout)) {
        EntryObservation e;
        e.path = path_text(path);
        e.kind = daemon::entry_kind(e.path);
        e.unverified = !desktop::anthropic_signed(sys, path);
        e.version = daemon::entry_version(sys, layout, e.path);
        if (editor_kind(e.kind)) e.extension_id = kExtensionId;
        if (receipt) {
            bool marked = false;
            if (sys.file_group(path) == receipt->gid) {
                const auto mode = sys.mode(path);
                marked = mode && (*mode & 02000) != 0;
            }
            e.isolated = marked;
        }
        hi.entries.push_back(std::move(e));
    }

    for (const auto& device : retire::find_v5_devices(sys, layout)) {
        const std::size_t before = hi.residue.size();
        for (const auto& place : kResiduePlaces) {
            const std::string name = place.head + device + place.tail;
            const fs::path path = place.in_home ? layout.home() / name : fs::path(name);
            if (sys.exists(path)) hi.residue.push_back({path_text(path), kEarlierProduct});
        }
        // Found elsewhere (another user's home, say): named by the device.
        if (hi.residue.size() == before) hi.residue.push_back({device, kEarlierProduct});
    }

    const State st = build_state(in);
    hi.fence.unfenced = st.unfenced;
    hi.fence.allow_local_ports = allow_local_ports::read(sys, layout).ports();
    hi.fence.protected_ = receipt && fence.enabled;
    if (receipt) {
        hi.fence.rules_present = st.evidence.rules_present;
        for (const auto& file : vscode::conflicting_files(sys, layout)) hi.fence.wrapper_conflicts.push_back(path_text(file));
    }

    // A link is not the file Claude reads its sign-in from.
    const fs::path credentials = layout.home() / ".claude/.credentials.json";
    if (const auto mode = sys.mode(credentials); mode && sys.is_regular_file(credentials))
        hi.credentials_file = std::pair{path_text(credentials), *mode};

    // Only an install has managed settings for the profile to override.
    if (receipt)
        if (auto profile = managed::overriding_profile(sys)) hi.coexistence.overriding_profile = path_text(*profile);

    hi.exit_dns.exit_configured = exit_record.kind != ExitKind::None;
    if (hi.exit_dns.exit_configured && last_probe_at) hi.exit_dns.exit_reachable = probe_v4_ok;
    hi.exit_dns.exit_refused = hi.exit_dns.exit_reachable == false && upstream == UpstreamStatus::AuthRejected;
    return hi;
}

}  // namespace vorlo
