#pragma once
// An installed core with the stand-in engine on a port of the test's own and
// an exit stored in its secrets folder and loaded.
#include "core_test_util.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "testing/key_files.hpp"
#include "testing/ports.hpp"

namespace vorlo::testing {

inline const std::string kProxy = R"({"url":"socks5://127.0.0.1:1080"})";
inline const std::string kShareLink = R"({"url":"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.9:8388#Tokyo"})";

enum class Stored { Nothing, Proxy, Tunnel, Key, KeyHy2, KeyTcp, KeyAll };

// An installed core with the stand-in engine and the exit stored and loaded.
struct ExitRig : CoreRig {
    std::uint16_t port = free_port();
    os::Fd held;  // a listener a case puts on the engine port

    explicit ExitRig(Stored stored, bool installed = true) {
        core->sing_box = VORLO_SING_BOX;
        if (installed) install(port);
        const Layout& l = core->layout;
        switch (stored) {
            case Stored::Nothing: break;
            case Stored::Proxy: spit(fs(l.secret_proxy()), kProxy); break;
            case Stored::Tunnel: spit(fs(l.secret_proxy()), kShareLink); break;
            case Stored::Key: spit(fs(l.secret_identity()), key_file()); break;
            case Stored::KeyHy2: spit(fs(l.secret_identity()), key_file(hy2_line())); break;
            case Stored::KeyTcp:
            case Stored::KeyAll:
                spit(fs(l.secret_identity()),
                     key_file(stored == Stored::KeyAll ? hy2_line() : ""));
                spit(fs(exit::tcp_carriers_file(l)), tcp_row("8443") + "\n");
                break;
        }
        auto loaded = exit::load_exit(core->sys, l, CivilDate::from_unix_days(kT0 / 86400), std::nullopt);
        EXPECT_TRUE(loaded.ok()) << loaded.error().display();
        if (loaded.ok() && *loaded) {
            core->exit_record = exit::record_for(**loaded);
            core->loaded_exit = std::move(**loaded);
        }
    }

    std::string engine_word() {
        if (!core->engine) return "none";
        const EngineState s = core->engine->poll();
        if (s.is_running()) return "running";
        if (s.kind == EngineState::Kind::Stopped) return "stopped";
        return "blocked " + std::string(block_reason_name(s.reason));
    }
    ExitRecord stored_record() { return exit::read_record(core->sys, core->layout); }
};

}  // namespace vorlo::testing
