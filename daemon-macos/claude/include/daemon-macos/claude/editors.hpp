#pragma once
// The editors of the VS Code family start Claude Code through the program
// their user setting "claudeCode.claudeProcessWrapper" names. This points it
// at the install's setgid dormit with an edit in place that keeps every other
// byte of the file, lists the files it edited, and takes its member out again.
// The files are JSON with comments, read as the editor reads them: the last
// member that names a key counts, and the editor's settings tree resolves
// the dotted key and a "claudeCode" object holding "claudeProcessWrapper"
// (the later in its order wins).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::vscode {

inline constexpr std::string_view kWrapperKey = "claudeCode.claudeProcessWrapper";

// The outcome for one settings file.
enum class Apply {
    AlreadySet,  // the editor reads the wrapper already; not rewritten
    Written,     // created, entry inserted, or a value of this product replaced,
                 // and the editor reads the wrapper from the new text
    Conflict,    // left alone: not a JSONC object, not UTF-8; the editor reads
                 // anything but a value of this product (null, another program);
                 // the file holds such a wrapper the editor does not read, which
                 // ours would replace; or no place the editor would read ours
                 // ("claudeCode" set to something that is no object)
    NotAFile,    // exists but is no regular file (a link, also a dangling one): left alone
};

struct Applied {
    std::filesystem::path path;
    Apply outcome;
    bool operator==(const Applied&) const = default;
};

// "vscode-wrapper.files" in the state folder: the settings files that carry
// the wrapper, one per line.
std::filesystem::path wrapper_list(const Layout& layout);

// Every editor whose support folder exists, in a fixed order, with its outcome.
// Fails when a settings file, the state folder or the list cannot be written.
Result<std::vector<Applied>, Fail> apply_all(Sys& sys, const Layout& layout);

// The settings files of the editors that start Claude through a wrapper
// setting other than this install's, which apply_all leaves alone as a
// Conflict: Claude started there is not fenced. Reads only.
std::vector<std::filesystem::path> conflicting_files(Sys& sys, const Layout& layout);

// Takes this install's member out of every listed file (one that no longer
// reads as JSONC is passed over), then removes the list.
Result<void, Fail> remove_all(Sys& sys, const Layout& layout);

// The text without every member that writes `key` (at the top level, or in
// the object of its leading parts) with exactly the string `value`. The run
// apply inserted (the object's first member on a line of its own after the
// brace, its comma right after it) goes as it came, line break before it
// included; any other such member goes with its separator: alone on its
// lines, with those lines and their line end; sharing a line, with its comma
// and the blanks after them. Every other byte stays, line ends and comments
// included (a comma then left before the closing brace is a trailing comma,
// which the editor reads). Nothing when no member matched or the text is not
// a JSONC object.
std::optional<std::string> remove_text(std::string_view text, std::string_view key, std::string_view value);

// Any install's dormit of this product, or the earlier product's editor
// wrapper below the home.
bool value_is_ours(const Layout& layout, std::string_view value);

}  // namespace vorlo::vscode
