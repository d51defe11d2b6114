#pragma once
// Environment assignments in the user's shell start-up files and the proxy
// and registry settings of the developer tools, read as text without running
// a shell. Findings from a numbered line of a file the user edits by hand
// are fixable: the line can be commented out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/config_scan.hpp"
#include "backend/scan_context.hpp"

namespace vorlo::health_scan {

// The Go toolchain's documented default module proxy setting.
inline constexpr std::string_view kGoDefaultProxy = "https://proxy.golang.org,direct";

// The start-up files of zsh, bash, sh and fish, then fish's conf.d; each
// assignment of a variable of interest is one setting (source shell).
void shell_settings(const std::filesystem::path& home, ConfigFindings& f);

// The value of an assignment: the text inside leading double or single
// quotes (the rest when the closing quote is missing), otherwise the text
// before the first " #", trimmed.
std::string shell_value(std::string_view text);

// "key = value" (a key without white space before the first "="), else the
// first two words; nothing for a blank line, a comment ("#", ";") or a
// section header.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line);

struct IniEntry {
    std::string section;  // empty before the first header
    std::string key;
    std::string value;
    std::uint32_t line = 0;  // from 1

    bool operator==(const IniEntry&) const = default;
};

// A header's section is its first word without quotes, so `[http "url"]` is
// "http".
std::vector<IniEntry> ini_entries(std::string_view text);

// The first search-path folder holding `name`. Apple's /usr/bin/git only
// asks to install the developer tools unless they are there, so it counts
// only then.
std::optional<std::filesystem::path> find_tool(const std::vector<std::filesystem::path>& dirs, std::string_view name);

// npm, Yarn, Git, pip, Cargo, Go, Docker, curl and Wget (source developer
// tool). The git and go commands run only for a full scan as the home's
// owner.
void dev_tool_proxies(const ScanContext& ctx, ConfigFindings& f);

}  // namespace vorlo::health_scan
