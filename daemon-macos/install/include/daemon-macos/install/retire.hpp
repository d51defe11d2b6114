#pragma once
// Retirement of older installs, so that two fences never fight over Claude:
// installs of the maker's earlier product ("v5", one per device id) and
// installs of this product under other install ids. Removing what is already
// gone costs nothing, so a retire run can always be repeated.
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"

namespace vorlo {

class Sys;
class Layout;

namespace retire {

// Device ids of the earlier product found in its six places (its launchd
// jobs, program and state folders, pf anchors, managed-settings files and
// the per-device folders in the home that hold a marker file), sorted, each
// once. Never fails.
std::vector<std::string> find_v5_devices(const Sys& sys, const Layout& layout);

// Removes one device's install in thirteen steps: its jobs unloaded, its pf
// anchor flushed and unhooked from "/etc/pf.conf", its group, job files,
// anchor, sudoers entries, folders and managed-settings file removed, the
// named files of its home folder deleted (the rest of that folder stays) and
// its user agent unloaded and removed. Unloads, the flush and the group
// deletion never stop it; any other failure is returned at once.
Result<void, Fail> retire_v5_device(Sys& sys, const Layout& layout, std::string_view device);

// Folders under "/usr/local/libexec/brenmoor" and
// "/Library/Application Support/Brenmoor" that are valid install ids other
// than `current`; sorted, each once. Never fails.
std::vector<std::string> find_other_ids(const Sys& sys, std::string_view current);

// Removes another install id's folders and group after moving its ledger
// rows of marked executables into the current install's ledger (a path the
// current ledger names keeps its current row), so that uninstall gives
// those files back their groups too.
Result<void, Fail> retire_vastel_id(Sys& sys, const Layout& layout, std::string_view other);

}  // namespace retire
}  // namespace vorlo
