#pragma once
// A fixture for the configuration scan: a temporary home beside fixture
// system places (hosts file, launch agents, managed settings), an empty
// search path, and tool stand-ins that log their runs.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/config_scan.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::health_scan::test {

namespace fs = std::filesystem;

constexpr auto Proxy = SettingKind::Proxy;

struct ScanFixture {
    vorlo::testing::TempDir tmp;
    fs::path home = tmp / "home";
    fs::path bin = tmp / "bin";  // stand-ins

    ScanFixture() {
        fs::create_directories(home);
        fs::create_directories(bin);
    }

    // What a scan run by another user sees: no tool runs as the home's owner.
    ScanContext context(bool full = true, bool matches = false) const {
        ScanContext c;
        c.home = home;
        c.hosts_file = tmp / "etc/hosts";
        c.system_launch_agents = tmp / "Library/LaunchAgents";
        c.managed_dir = tmp / "Library/Application Support/ClaudeCode";
        c.home_matches = matches;
        c.full = full;
        c.security = tmp / "absent/security";
        c.plutil = tmp / "absent/plutil";
        return c;
    }

    void write(const std::string& rel, const std::string& text) const { vorlo::testing::spit(home / rel, text); }
    std::string file(const std::string& rel) const { return (home / rel).string(); }

    // A shell stand-in in `bin` that appends its arguments to NAME.log, then
    // runs `body`.
    fs::path tool(const std::string& name, const std::string& body, const fs::path& dir = {}) const {
        auto folder = dir.empty() ? bin : dir;
        auto path = folder / name;
        vorlo::testing::spit(path, "#!/bin/sh\necho \"$*\" >> '" + (bin / (name + ".log")).string() + "'\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The logged runs of a stand-in, one line each.
    std::string runs(const std::string& name) const { return vorlo::testing::slurp(bin / (name + ".log")); }
};

// Every field of a setting, for whole-list comparisons with readable diffs.
inline std::string show(const NetworkSetting& s) {
    return s.name + " | " + s.file + " | " + s.value + " | " + (s.line ? std::to_string(*s.line) : "-") + " | " +
           (s.editable ? "fixable" : "fixed") + " | kind " + std::to_string(static_cast<int>(s.kind)) + " | source " +
           std::to_string(static_cast<int>(s.source));
}

// The expected form of one setting.
inline std::string setting(std::string name, std::string file, std::string value, std::optional<std::uint32_t> line,
                           bool fixable, SettingKind kind, SettingSource source) {
    NetworkSetting s{std::move(name), std::move(file), std::move(value), line, fixable, kind, source};
    return show(s);
}

inline std::vector<std::string> show(const std::vector<NetworkSetting>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(show(s));
    return out;
}

inline std::vector<std::string> show(const std::vector<NotObservable>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.path + " | row " + std::to_string(static_cast<int>(n.row)));
    return out;
}

inline std::vector<std::string> show(const std::vector<SettingsLayer>& list) {
    std::vector<std::string> out;
    for (const auto& l : list) {
        std::string keys;
        for (const auto& k : l.keys) keys += (keys.empty() ? "" : ",") + k;
        out.push_back(l.path + " | " + keys + " | kind " + std::to_string(static_cast<int>(l.layer)));
    }
    return out;
}

}  // namespace vorlo::health_scan::test
