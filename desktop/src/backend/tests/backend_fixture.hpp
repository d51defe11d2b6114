#pragma once
// A backend over a fresh data folder, with its daemon socket beside it.
#include <memory>

#include "backend/real_backend.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {

struct BackendRig {
    TempDir dir;

    std::filesystem::path data() const { return dir / "data"; }
    // Short, so it fits a Unix socket address.
    std::filesystem::path socket() const { return dir / "d.sock"; }

    BackendConfig config() const {
        BackendConfig c;
        c.data_dir = data();
        c.payload_dir = dir / "payload";
        c.home = dir / "home";
        c.socket_path = socket();
        c.app_version = "0.1.7";
        return c;
    }
    std::shared_ptr<RealBackend> make() const { return RealBackend::create(config()); }
};

// A daemon's state with protection on and every check passed, as the tests
// that need one fill in the rest.
inline State protected_state() {
    State s;
    s.light = Light::Protected;
    s.headline = "已隔离";
    s.detail = "Claude 已进入专用隔离通道";
    s.daemon = {true, "0.1.7", Platform::Macos};
    s.evidence = {true, true, true, true, true};
    return s;
}

}  // namespace vorlo::testing
