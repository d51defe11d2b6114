#pragma once
// Claude's settings files as both the daemon and the app's check-up meet
// them, with what each must read from them: one copy, so the two sides'
// tests hold each to the same reading.
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::testing {

// An editor's settings file in shapes real users have: a byte-order mark, a
// line comment a lone CR ends, a block comment, a lone surrogate escape, a
// number past a double's range, a trailing comma, the wrapper key twice.
inline const std::string kEditorSettingsShapes =
    "\xEF\xBB\xBF// my settings\r{\r\n"
    "  \"editor.fontSize\": 1e999,\n"
    "  \"window.title\": \"\\ud800 x\",\n"
    "  \"claudeCode.environmentVariables\": [{\"name\": \"HTTPS_PROXY\", \"value\": \"http://corp:3128\"}],\n"
    "  /* old */ \"claudeCode.claudeProcessWrapper\": \"/opt/first\",\n"
    "  \"claudeCode.claudeProcessWrapper\": \"/opt/wrap\",\n"
    "}\n";
// What the editor reads for "claudeCode.claudeProcessWrapper" there.
inline constexpr std::string_view kEditorSettingsWrapper = "/opt/wrap";

// Entries of a managed-settings.d folder, and the fragments Claude Code
// reads among them, in its order.
inline const std::vector<std::string> kManagedFolderEntries = {
    "30-b.json", ".hidden.json", ".zz-brenmoor.json.tmp.4242-1", "05-a.json", ".json",  "README.txt",
    "10-old.json.bak", "20-upper.JSON", ".DS_Store", "json", "\xC3\xA9-accent.json", "Z-upper.json",
};
inline const std::vector<std::string> kManagedFolderRead = {"05-a.json", "30-b.json", "Z-upper.json",
                                                            "\xC3\xA9-accent.json"};

}  // namespace vorlo::testing
