// The Claude desktop app's policy: apply at install, restore at uninstall.
#include "daemon-macos/claude/desktop_policy.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "daemon-macos/claude/desktop_bundles.hpp"
#include "plist_xml.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::string_view desktop_policy_state_name(DesktopPolicyState state) {
    switch (state) {
        case DesktopPolicyState::NotInstalled: return "NOT_INSTALLED";
        case DesktopPolicyState::PolicyPinned: return "POLICY_PINNED";
        case DesktopPolicyState::PendingDesktopUpdate: return "PENDING_DESKTOP_UPDATE";
    }
    // Reached only by a value outside the enumerators, which a cast could produce.
    return "NOT_INSTALLED";
}

namespace desktop {

namespace {

constexpr std::string_view kProxyKey = "egressProxyUrl";
constexpr std::string_view kUpdatesKey = "disableAutoUpdates";
constexpr std::uint32_t kPolicyMode = 0644;
constexpr std::uint32_t kRecordMode = 0600;

// Retired keys and the value each is removed for; none: any value.
struct Retired {
    std::string_view key;
    std::optional<bool> value;
};
// A row with a value removes its key only when the policy holds that same boolean, so
// "coworkTabEnabled" goes when false and stays when true.
constexpr std::array<Retired, 7> kRetired = {{
    {"disableDeploymentModeChooser", std::nullopt},
    {"coworkTabEnabled", false},
    {"chatTabEnabled", true},
    {"disableEssentialTelemetry", true},
    {"disableNonessentialServices", true},
    {"disableNonessentialTelemetry", true},
    {"isClaudeCodeForDesktopEnabled", true},
}};

Fail unsafe(std::string text) { return Fail("DESKTOP_POLICY_UNSAFE", std::move(text)); }

std::string proxy_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The record is trimmed before the comparison, so a line end after the stored digest does not
// count as a change to the policy.
bool digest_matches(const std::string& bytes, const std::string& record) {
    return sys::sha256_hex(bytes) == text::trim_unicode(record);
}

// Returns how many entries went, which lets apply_policy skip the write when there was nothing to
// clean.
size_t remove_retired(plist::Dict& dict) {
    const size_t before = dict.size();
    std::erase_if(dict, [](const auto& entry) { return retired_key_matches(entry.first, entry.second); });
    return before - dict.size();
}

// A missing key, a false and a value that is not boolean, such as the string "true", all answer
// false.
bool is_true(const plist::Dict& dict, std::string_view key) {
    auto it = std::find_if(dict.begin(), dict.end(), [&](const auto& e) { return e.first == key; });
    return it != dict.end() && it->second.boolean() && *it->second.boolean();
}

// The first present bundle whose executable carries the maker's signature.
std::optional<fs::path> signed_bundle(Sys& sys, const Layout& layout) {
    // The bundle in /Applications is tried before the one in the home, and an unsigned one is
    // passed over. The version of the bundle returned here decides whether updates are turned off.
    for (const auto& bundle : desktop_bundles(sys, layout))
        if (anthropic_signed(sys, bundle / "Contents/MacOS/Claude")) return bundle;
    return std::nullopt;
}

Result<void, Fail> remove_records(Sys& sys, const Layout& layout) {
    // apply_policy saves either the copy or the marker, so one of these paths is normally absent;
    // the loop relies on remove_file accepting that.
    for (const auto& p : {policy_hash_record(layout), policy_before_copy(layout), policy_absence_marker(layout)})
        VORLO_TRY_VOID(sys.remove_file(p));
    return {};
}

}  // namespace

fs::path policy_hash_record(const Layout& layout) { return layout.state_dir() / "desktop-policy.installed.sha256"; }
fs::path policy_before_copy(const Layout& layout) { return layout.state_dir() / "desktop-policy.before.plist"; }
fs::path policy_absence_marker(const Layout& layout) {
    return layout.state_dir() / "desktop-policy.original-missing";
}

void set(plist::Dict& dict, std::string key, plist::Value value) {
    for (auto& [k, v] : dict)
        if (k == key) {
            v = std::move(value);
            return;
        }
    dict.emplace_back(std::move(key), std::move(value));
}

bool swap_remove(plist::Dict& dict, std::string_view key) {
    auto it = std::find_if(dict.begin(), dict.end(), [&](const auto& e) { return e.first == key; });
    if (it == dict.end()) return false;
    // Removing "a" from a, b, c leaves c, b. The test keeps the last entry from being moved onto
    // itself.
    if (it != dict.end() - 1) *it = std::move(dict.back());
    dict.pop_back();
    return true;
}

bool retired_key_matches(std::string_view key, const plist::Value& value) {
    for (const auto& r : kRetired)
        if (r.key == key) return !r.value || (value.boolean() && *value.boolean() == *r.value);
    return false;
}

Result<plist::Dict, Fail> read_policy(Sys& sys, const fs::path& path) {
    // A missing policy is an empty dictionary and not an error, so apply_policy can build one from
    // nothing.
    if (!sys.exists(path)) return plist::Dict{};
    if (!sys.is_regular_file(path)) return unexpected(unsafe(path_text(path)));
    auto bytes = sys.read(path);
    if (!bytes) return unexpected(unsafe(bytes.error().text));
    auto value = plist::parse(*bytes);
    if (!value || !value->dict()) return unexpected(unsafe(path_text(path)));
    return *value->dict();
}

Result<std::string, Fail> serialize(const plist::Dict& dict) {
    auto xml = plist_xml::write(plist::Value(dict));
    if (!xml) return unexpected(Fail("DESKTOP_POLICY_SERIALIZE_FAILED", xml.error()));
    return *xml + "\n";
}

Result<void, Fail> write_policy(Sys& sys, const Layout& layout, const plist::Dict& dict) {
    // Serializing comes first, so a text that XML cannot carry fails before the folder, the policy
    // or the record is touched.
    VORLO_TRY(const std::string bytes, serialize(dict));
    const fs::path policy = Layout::desktop_policy();
    VORLO_TRY_VOID(sys.ensure_shared_dir(policy.parent_path()));
    VORLO_TRY_VOID(sys.write_atomic(policy, bytes, kPolicyMode, Owner::root_wheel()));
    // The digest is taken from the same bytes that went into the policy. apply_policy and
    // restore_policy later compare the file with it to tell whether it has changed since.
    return sys.write_atomic(policy_hash_record(layout), sys::sha256_hex(bytes), kRecordMode, Owner::root_wheel());
}

Result<DesktopPolicyState, Fail> apply_policy(Sys& sys, const Layout& layout, std::uint16_t port) {
    const fs::path policy = Layout::desktop_policy();
    const fs::path record = policy_hash_record(layout);

    auto bundle = signed_bundle(sys, layout);
    if (!bundle) {
        // Without the app only the retired keys of a policy written earlier
        // are cleaned; nothing is compared and no step is recorded.
        if (sys.exists(record) && sys.exists(policy)) {
            VORLO_TRY(plist::Dict dict, read_policy(sys, policy));
            if (remove_retired(dict) > 0) VORLO_TRY_VOID(write_policy(sys, layout, dict));
        }
        return DesktopPolicyState::NotInstalled;
    }

    const std::optional<std::string> version = bundle_version(sys, *bundle);
    // An unknown or empty version never pins. With the minimum "1.44121.1", "1.44121.0" does not
    // pin because 0 < 1 in the third piece, and "1.44200.0" does because 44200 > 44121.
    const bool pin = version && !version->empty() && version_at_least(*version, kPinVersion);

    auto current = sys.read(policy);
    auto recorded = sys.read_string(record);
    // The comparison needs both the policy and the record. On a first apply there is no record,
    // and a policy deleted since the last apply has no bytes to compare; both cases go on and
    // write a new policy.
    if (current && recorded && !digest_matches(*current, *recorded))
        return unexpected(Fail("DESKTOP_POLICY_CONCURRENT_MODIFICATION", path_text(policy)));

    // Read before anything is written: a policy that is no dictionary (or a
    // link) must not become the copy the uninstall puts back.
    VORLO_TRY(plist::Dict dict, read_policy(sys, policy));

    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    // The policy as first found is kept once, for the uninstall.
    if (!sys.exists(record) && !sys.exists(policy_before_copy(layout)) && !sys.exists(policy_absence_marker(layout))) {
        // The copy holds the raw bytes as read, not a new serialization, so the original form
        // survives. The marker is empty because only its existence is tested. If an earlier apply
        // stopped before its hash record was written, the copy or marker it left blocks a second
        // save, which could otherwise store this system's own values as the original.
        VORLO_TRY_VOID(current
                           ? sys.write_atomic(policy_before_copy(layout), *current, kRecordMode, Owner::root_wheel())
                           : sys.write_atomic(policy_absence_marker(layout), "", kRecordMode, Owner::root_wheel()));
    }

    const std::string url = proxy_url(port);
    set(dict, std::string(kProxyKey), plist::Value(url));
    // When pinning, set replaces whatever the key held, a false included. Without pinning, a true
    // found on the first apply stays, since no hash record exists yet.
    if (pin)
        set(dict, std::string(kUpdatesKey), plist::Value(true));
    else if (is_true(dict, kUpdatesKey) && sys.exists(record))
        swap_remove(dict, kUpdatesKey);  // ours from an earlier apply; a user's false stays
    // Neither key set above is in the retired table, so this cannot undo them.
    remove_retired(dict);
    VORLO_TRY_VOID(write_policy(sys, layout, dict));

    const DesktopPolicyState state = pin ? DesktopPolicyState::PolicyPinned : DesktopPolicyState::PendingDesktopUpdate;
    const std::string shown = version && !version->empty() ? *version : "UNKNOWN";
    sys.step("Desktop policy: egressProxyUrl = " + url + " (" + std::string(desktop_policy_state_name(state)) +
             ", Desktop " + shown + ")");
    return state;
}

Result<void, Fail> restore_policy(Sys& sys, const Layout& layout, std::uint16_t port) {
    const fs::path policy = Layout::desktop_policy();
    auto recorded = sys.read_string(policy_hash_record(layout));
    if (!recorded) return {};  // never written, or restored already

    // When the policy cannot be read, for instance because it was deleted, nothing is put back and
    // only the records go.
    if (auto current = sys.read(policy)) {
        bool done = false;
        // A matching digest means the whole file is still what was last written, so it can be
        // removed or replaced outright. If neither marker nor copy exists, done stays false and
        // the values are taken out one by one below.
        if (digest_matches(*current, *recorded)) {
            if (sys.exists(policy_absence_marker(layout))) {
                VORLO_TRY_VOID(sys.remove_file(policy));
                done = true;
            } else if (sys.exists(policy_before_copy(layout))) {
                auto before = sys.read(policy_before_copy(layout));
                // Returning here keeps the records, so a later call can try the restore again.
                if (!before) return unexpected(Fail("DESKTOP_POLICY_RESTORE_FAILED", before.error().text));
                // The content returns byte for byte, but owner and mode become root:wheel 0644
                // whatever they were before.
                VORLO_TRY_VOID(sys.write_atomic(policy, *before, kPolicyMode, Owner::root_wheel()));
                done = true;
            }
        }
        if (!done) {
            // Changed by someone since: only this system's values come out.
            VORLO_TRY(plist::Dict dict, read_policy(sys, policy));
            auto it = std::find_if(dict.begin(), dict.end(), [](const auto& e) { return e.first == kProxyKey; });
            if (it != dict.end() && it->second.string() && *it->second.string() == proxy_url(port)) dict.erase(it);
            if (is_true(dict, kUpdatesKey)) swap_remove(dict, kUpdatesKey);
            // With no entries left the file itself goes, so no empty policy stays behind.
            if (dict.empty()) {
                VORLO_TRY_VOID(sys.remove_file(policy));
            } else {
                VORLO_TRY(const std::string bytes, serialize(dict));
                // Written directly and not through write_policy, which would also renew the hash
                // record that is about to be removed.
                VORLO_TRY_VOID(sys.write_atomic(policy, bytes, kPolicyMode, Owner::root_wheel()));
            }
        }
    }
    // The records go last because each failure above returns before this point and leaves them for
    // another attempt. Once the hash record is gone, a further call returns at the top without
    // touching the policy.
    VORLO_TRY_VOID(remove_records(sys, layout));
    sys.step("Desktop policy restored");
    return {};
}

}  // namespace desktop

}  // namespace vorlo
