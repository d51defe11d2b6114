#pragma once
// The exit commands' rig: an installed core (protection off unless asked)
// running the stand-in engine, and key files dated against the rig's clock
// (2026-01-01).
#include <chrono>
#include <string>

#include "core_test_util.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "testing/key_files.hpp"
#include "testing/ports.hpp"

namespace vorlo::testing {

inline const std::string kProxyPass = "hunter2-Pa55";
inline const std::string kKeyPsk = "aPresharedKeyForTestsOnly0123456789abcdefgh=";

// The shared key file with another expiry ("" for none), a name ("" for
// none), and the header line that starts with `drop` left out.
inline std::string key_file_for(const std::string& expires = "2026-12-31", const std::string& name = "Tokyo",
                                const std::string& drop = "") {
    std::string text = key_file(name.empty() ? "" : "# Name = " + name + "\n");
    const std::string stock = "# Expires = 2026-12-31\n";
    text.replace(text.find(stock), stock.size(), expires.empty() ? "" : "# Expires = " + expires + "\n");
    if (!drop.empty()) {
        const auto at = text.find("\n" + drop);
        if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    return text;
}

inline const std::string kWgQuick =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 198.51.100.9:51820\n";

struct ExitCmdRig : CoreRig {
    std::uint16_t port = free_port();

    explicit ExitCmdRig(bool installed = true, bool protection = false) {
        core->sing_box = VORLO_SING_BOX;
        if (installed) install(port);
        core->fence.enabled = protection;
    }
    ~ExitCmdRig() {
        if (core->engine) core->engine->stop();
    }

    Result<nlohmann::json, RpcError> ask(Command cmd, nlohmann::json args = nlohmann::json::object()) {
        return core->handle(cmd, std::move(args), {});
    }
    std::string secret(const std::string& name) const { return slurp(fs(exit::secrets_dir(core->layout) / name)); }

    // Runs the stand-in engine for the loaded exit, as a bring-up would.
    void run_engine() {
        ASSERT_TRUE(core->loaded_exit);
        ASSERT_TRUE(core->ensure_engine().ok());
        const bool key = std::holds_alternative<KeyFileExit>(*core->loaded_exit);
        auto config = exit::render_candidate(*core->loaded_exit, *Mode::parse(key ? "system" : "proxy"),
                                             std::nullopt, port, std::nullopt, core->sing_box_version);
        ASSERT_TRUE(config.ok()) << config.error();
        ASSERT_TRUE(core->engine_start(std::move(*config)).ok()) << log_text();
    }
};

}  // namespace vorlo::testing
