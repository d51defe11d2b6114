#pragma once
// The check-up reads the process's proxy and configuration-folder variables:
// this guard clears them on entry and on exit, so no case sees the machine's
// own or leaves its own behind.
#include <cstdlib>

namespace vorlo::testing {

struct ProxyFreeEnv {
    ProxyFreeEnv() { clear(); }
    ~ProxyFreeEnv() { clear(); }
    ProxyFreeEnv(const ProxyFreeEnv&) = delete;
    ProxyFreeEnv& operator=(const ProxyFreeEnv&) = delete;

    static void clear() {
        for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                              "NO_PROXY", "no_proxy", "CLAUDE_CONFIG_DIR"})
            ::unsetenv(v);
    }
};

}  // namespace vorlo::testing
