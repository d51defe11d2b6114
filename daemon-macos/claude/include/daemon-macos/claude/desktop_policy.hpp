#pragma once
// The Claude desktop app's managed-preferences policy: its egress proxy set
// to the local engine and, from the version that honours it, its automatic
// updates turned off. Three records in the state folder let the uninstall put
// the policy back as it was first found.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/plist.hpp"
#include "base/result.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

// The outcome of an apply; its name goes into the receipt.
enum class DesktopPolicyState {
    NotInstalled,          // no signed Desktop app: no policy written
    PolicyPinned,          // written, automatic updates off
    PendingDesktopUpdate,  // written; the app is too old (or of unknown version) to pin
};

// "NOT_INSTALLED", "POLICY_PINNED", "PENDING_DESKTOP_UPDATE".
std::string_view desktop_policy_state_name(DesktopPolicyState state);

namespace desktop {

// The first Desktop version whose automatic updates the policy turns off.
inline constexpr std::string_view kPinVersion = "1.44121.1";

// Records in the state folder.
std::filesystem::path policy_hash_record(const Layout& layout);   // "desktop-policy.installed.sha256"
std::filesystem::path policy_before_copy(const Layout& layout);   // "desktop-policy.before.plist"
std::filesystem::path policy_absence_marker(const Layout& layout);  // "desktop-policy.original-missing"

// The order rules of the policy dictionary: a key set again keeps its place,
// a new key is appended; `swap_remove` (how "disableAutoUpdates" goes) moves
// the last entry into the freed place and answers whether the key was there.
// Retired keys are removed keeping the order of the others.
void set(plist::Dict& dict, std::string key, plist::Value value);
bool swap_remove(plist::Dict& dict, std::string_view key);

// A retired key holding the value it is removed for.
bool retired_key_matches(std::string_view key, const plist::Value& value);

// The policy dictionary (empty when the file does not exist), read in any
// property-list form; "DESKTOP_POLICY_UNSAFE" for a link, folder, unreadable
// file, or content that is no dictionary.
Result<plist::Dict, Fail> read_policy(Sys& sys, const std::filesystem::path& path);

// The XML property list, one tab per level, ending "</plist>\n";
// "DESKTOP_POLICY_SERIALIZE_FAILED" for text XML cannot carry.
Result<std::string, Fail> serialize(const plist::Dict& dict);

// Writes the policy (root:wheel 0644) and then its hash record.
Result<void, Fail> write_policy(Sys& sys, const Layout& layout, const plist::Dict& dict);

// Points the first signed Desktop app at the engine port; refuses with
// "DESKTOP_POLICY_CONCURRENT_MODIFICATION" when the policy no longer matches
// what this system last wrote.
Result<DesktopPolicyState, Fail> apply_policy(Sys& sys, const Layout& layout, std::uint16_t port);

// Puts the policy back as first found when it is unchanged since this system
// wrote it, else takes out only this system's values; removes the records.
Result<void, Fail> restore_policy(Sys& sys, const Layout& layout, std::uint16_t port);

}  // namespace desktop

}  // namespace vorlo
