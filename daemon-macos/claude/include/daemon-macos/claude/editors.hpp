#pragma once
// The editors of the VS Code family start Claude Code through the program
// their user setting "claudeCode.claudeProcessWrapper" names. This points it
// at the install's setgid dormit with a line edit that keeps everything else
// in the file, lists the files it edited, and takes the line out again.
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
    AlreadySet,  // the first key line holds the wrapper already; not rewritten
    Written,     // created, entry inserted, or a value of this product replaced
    Conflict,    // not a JSON object, not UTF-8, or another program's value: left alone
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

// Takes this install's line out of every listed file, then removes the list.
Result<void, Fail> remove_all(Sys& sys, const Layout& layout);

// The text without every key line holding exactly `value`, a comma left
// dangling before the closing brace removed; nothing when no line matched.
std::optional<std::string> remove_text(std::string_view text, std::string_view key, std::string_view value);

// The string value of a line that begins (after white space) with the quoted
// key, a colon and a quote; escapes are not interpreted.
std::optional<std::string> key_line_value(std::string_view line, std::string_view key);

// Whether the first non-blank line after the first line equal to `line`
// begins with "}".
bool next_is_close(std::string_view text, std::string_view line);

// Any install's dormit of this product, or the earlier product's editor
// wrapper below the home.
bool value_is_ours(const Layout& layout, std::string_view value);

}  // namespace vorlo::vscode
