#pragma once
// The steps of scan_configs kept in their own files.
#include "backend/config_scan.hpp"
#include "base/jsonc.hpp"
#include "core/clean_listing.hpp"

namespace vorlo::health_scan {

// A value read by base/jsonc from `text`, as JSON: an integer where the
// number's text is one that fits, the last of a repeated key.
nlohmann::json to_json(const jsonc::Value& v, std::string_view text);

// Claude, Anthropic and their subdomains mapped in the hosts file.
void hosts_entries(const ScanContext& ctx, ConfigFindings& f);
// The user's and the system's launch agents that set a variable of interest,
// their folders listed through `listed`.
void launch_agents(const ScanContext& ctx, ConfigFindings& f, FolderNames& listed);
// Every `claude` on the search path, and ~/.local/bin/claude off it.
void path_claudes(const ScanContext& ctx, ConfigFindings& f);
// The sign-in file and Claude's keychain items (never their secrets).
void sign_in_state(const ScanContext& ctx, ConfigFindings& f);

}  // namespace vorlo::health_scan
