#pragma once
// A backend in the fake-root (or another) install mode whose payload
// `vasteld` is a shell script of the test's, with $HOME and $USER of its own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "recording_hooks.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo::testing {

namespace fs = std::filesystem;

inline const StagedExit kProxy = StagedProxyExit{std::nullopt, std::nullopt, "socks5://127.0.0.1:1080", "127.0.0.1"};

// A backend in the fake-root mode whose payload `vasteld` is a script; $HOME
// and $USER point at a folder of the test's own.
struct InstallRig {
    BackendRig rig;
    ScopedEnv home_env{"HOME", (rig.dir / "home").string()};
    ScopedEnv user_env{"USER", "alice"};
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<RealBackend> backend;

    explicit InstallRig(InstallMode mode = {}, BackendSeams seams = {}) {
        fs::create_directories(rig.dir / "home");
        BackendConfig c = rig.config();
        // A fake root given without its folder gets one of the rig's.
        if (auto* fake = std::get_if<install_mode::FakeRoot>(&mode); fake && fake->root.empty())
            fake->root = rig.dir / "root";
        c.install_mode = mode;
        fs::create_directories(c.data_dir);
        backend = RealBackend::create(c, std::move(seams));
        backend->start(hooks);
    }
    fs::path program() const { return rig.dir / "payload/vasteld"; }
    fs::path args_file() const { return rig.dir / "args"; }
    // The stand-in appends its arguments, one line per run, then runs body.
    void standin(const std::string& body) const {
        spit(program(), "#!/bin/sh\necho \"$*\" >> '" + args_file().string() + "'\n" + body + "\n");
        fs::permissions(program(), fs::perms::owner_all);
    }
    void stage() { backend->lock_state()->staged_exit = kProxy; }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : hooks->events()) out.push_back(e.event);
        return out;
    }
    std::vector<int> percents() const {
        std::vector<int> out;
        for (const auto& e : hooks->events())
            if (e.event == "progress") out.push_back(e.payload["percent"]);
        return out;
    }
    std::string answer() { return backend->call("protect.on", nlohmann::json::object())->dump(); }
};

}  // namespace vorlo::testing
