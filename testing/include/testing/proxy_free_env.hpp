#pragma once
// The check-up reads the process's proxy and configuration-folder variables:
// this guard removes them for its scope and then puts back what was there,
// so no case sees the machine's own or leaves its own behind.
#include <deque>

#include "testing/scoped_env.hpp"

namespace vorlo::testing {

struct ProxyFreeEnv {
    ProxyFreeEnv() {
        for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                              "NO_PROXY", "no_proxy", "CLAUDE_CONFIG_DIR"})
            vars_.emplace_back(v, std::nullopt);
    }

private:
    std::deque<ScopedEnv> vars_;
};

}  // namespace vorlo::testing
