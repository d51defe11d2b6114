#pragma once
// The steps of scan_configs kept in their own files.
#include "backend/config_scan.hpp"
#include "core/clean_listing.hpp"

namespace vorlo::health_scan {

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
