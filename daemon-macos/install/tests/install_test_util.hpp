#pragma once
// A payload folder of three small wrap tools and its manifest, for the
// install tests.
#include <filesystem>
#include <map>
#include <string>

#include "base/sha256.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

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

inline Layout layout_of(const std::string& id = "main", const std::string& home = "/Users/alice") {
    auto l = Layout::create(id, home);
    EXPECT_TRUE(l.ok());
    return std::move(l).value();
}

}  // namespace vorlo::testing
