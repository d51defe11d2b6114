#pragma once
// A payload folder as the daemon's install takes it: three small wrap tools,
// the engine and the daemon program, and the manifest of their digests. The
// tests that only place the tools take script stand-ins; a payload that runs
// (make run, the end-to-end tests) takes the built programs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "testing/files.hpp"

namespace vorlo::testing {

inline const std::map<std::string, std::string>& tool_bytes() {
    static const std::map<std::string, std::string> bytes = {
        {"dormit", "#!/bin/sh\n# dormit\n"}, {"sarkel", "#!/bin/sh\n# sarkel\n"}, {"quillet", "#!/bin/sh\n# quillet\n"}};
    return bytes;
}

// The manifest body from name to digest text.
inline std::string manifest_of(const std::map<std::string, std::string>& digests) {
    std::string m = "{";
    for (const auto& [name, digest] : digests) {
        if (m.size() > 1) m += ",";
        m += "\"" + name + "\": \"" + digest + "\"";
    }
    return m + "}\n";
}

// Writes the three tools into `dir` with a manifest naming their digests.
inline std::map<std::string, std::string> write_payload(const std::filesystem::path& dir) {
    std::map<std::string, std::string> digests;
    for (const auto& [name, bytes] : tool_bytes()) {
        spit(dir / name, bytes);
        digests[name] = sha256_hex(bytes);
    }
    spit(dir / "wrap-manifest.json", manifest_of(digests));
    return digests;
}

// Writes the tools with an engine and a daemon program into `dir`; the
// manifest lists exactly `names` (all five when empty).
inline void write_full_payload(const std::filesystem::path& dir, std::vector<std::string> names = {}) {
    std::map<std::string, std::string> bytes = tool_bytes();
    bytes["sing-box"] = "#!/bin/sh\n# sing-box\n";
    bytes["vasteld"] = "#!/bin/sh\n# vasteld\n";
    std::map<std::string, std::string> digests;
    for (const auto& [name, b] : bytes) {
        spit(dir / name, b);
        if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) digests[name] = sha256_hex(b);
    }
    spit(dir / "wrap-manifest.json", manifest_of(digests));
}

// A payload the install can run: the full payload with the built daemon, the
// given engine program and, when given, the built browser shim and wrap tools
// in place of their scripts, and the manifest of all five as copied.
inline void write_built_payload(const std::filesystem::path& dir, const std::filesystem::path& vasteld,
                                const std::filesystem::path& sing_box, const std::filesystem::path& quillet = {},
                                const std::filesystem::path& dormit = {}, const std::filesystem::path& sarkel = {}) {
    write_full_payload(dir);
    std::vector<std::pair<const char*, std::filesystem::path>> built = {{"sing-box", sing_box}, {"vasteld", vasteld}};
    for (const auto& [name, program] : {std::pair<const char*, std::filesystem::path>{"quillet", quillet},
                                        {"dormit", dormit},
                                        {"sarkel", sarkel}})
        if (!program.empty()) built.emplace_back(name, program);
    for (const auto& [name, program] : built) {
        spit(dir / name, slurp(program));
        ::chmod((dir / name).c_str(), 0755);
    }
    std::map<std::string, std::string> digests;
    for (const char* name : {"dormit", "sarkel", "quillet", "sing-box", "vasteld"})
        digests[name] = sha256_hex(slurp(dir / name));
    spit(dir / "wrap-manifest.json", manifest_of(digests));
}

}  // namespace vorlo::testing
