#pragma once
// Claude Code's managed-settings folder ("managed-settings.d" beside
// "managed-settings.json") as Claude Code lists it: the one rule the daemon
// and the app's check-up read the folder with.
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::managed {

// Whether Claude Code reads an entry of that name as a fragment: a name that
// ends in ".json" and does not start with ".". Anything else there
// (".DS_Store", ".zz-x.json" an editor left, "README.txt", "10-old.json.bak",
// "20-upper.JSON") it never opens.
bool is_fragment_name(std::string_view name);

// The fragments among a folder's entry names, in the order Claude Code
// merges them: byte order.
std::vector<std::string> fragment_names(std::vector<std::string> names);

}  // namespace vorlo::managed
