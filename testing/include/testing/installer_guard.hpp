#pragma once
// A program that can turn protection on scans the machine first, and a
// Claude Code that npm put in a system folder would start the switch to the
// official build there: it signals the account's Claude processes and
// downloads the official installer. An installer script that does not exist
// stops the switch before it removes or signals anything; a value already
// set (a test's own stub) is kept.
#include <cstdlib>

namespace vorlo::testing {

inline void refuse_real_installer() { ::setenv("BRENMOOR_CLAUDE_INSTALLER", "/nonexistent/brenmoor-install.sh", 0); }

}  // namespace vorlo::testing
