#pragma once
// The embedded web interface over HTTP, for the browser tests.
#include <string>

namespace vorlo::testing {

// The whole HTTP response to a request head. tamper_script changes one
// character of the page's inline script without touching the policy, as a
// stale hash would.
std::string asset_response(const std::string& head, bool tamper_script = false);

// Answers the one request of an accepted connection and closes it.
void serve_asset_connection(int fd, bool tamper_script = false);

}  // namespace vorlo::testing
