#pragma once
// The payload the install reads its programs from, and the wrap tools it
// places: `dormit` (Claude's process wrapper, setgid to the install group),
// `sarkel` (shell prefix) and `quillet` (browser), with private copies in
// the state folder that a repair restores them from.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/fail.hpp"
#include "base/result.hpp"

namespace vorlo {

class Sys;
class Layout;

inline constexpr const char* kPayloadManifest = "wrap-manifest.json";

// A payload folder and its manifest: file name to SHA-256 as 64 hex digits.
// Upper-case digits load, but digests are compared with lower-case hex, so
// such an entry never matches.
class Payload {
public:
    // "PAYLOAD_MANIFEST_MISSING" (text: the folder) when the manifest cannot
    // be read; "PAYLOAD_MANIFEST_INVALID" (text: "wrap-manifest.json") when it
    // is not one JSON object of 64-hex-digit texts.
    static Result<Payload, Fail> load(const std::filesystem::path& dir);

    // The path of a listed file that is a regular file (a link is not
    // followed) whose bytes match its digest. "HELPER_BINARY_MISSING" (not
    // listed, absent, not a regular file, unreadable) or
    // "HELPER_BINARY_HASH_MISMATCH", both with the name as text.
    Result<std::filesystem::path, Fail> verified(std::string_view name) const;

    const std::filesystem::path& dir() const { return dir_; }
    const std::map<std::string, std::string>& files() const { return files_; }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::string> files_;
};

namespace helpers {

// Wrap tool name to its SHA-256 from the manifest; the receipt keeps it.
using ToolDigests = std::map<std::string, std::string>;

// The tools, always handled in this order.
inline constexpr const char* kTools[] = {"dormit", "sarkel", "quillet"};

// Verifies the three tools in the payload, then installs each into the tool
// folder (dormit 02755 root:{gid}, the others 0755 root:wheel) and keeps a
// copy (0600 root:wheel) in the state folder's "helper"; takes dormit's
// quarantine off and checks the result with helpers_ok. A failed copy is
// "HELPER_INSTALL_FAILED" with the copy's failure text; folder failures keep
// their own codes. The tool digests.
Result<ToolDigests, Fail> install_helpers(Sys& sys, const Layout& layout, const Payload& payload, std::uint32_t gid);

// The first fault of the installed tools, in tool order: "HELPER_MISSING",
// "HELPER_HASH_MISMATCH" (only for tools the map lists), "HELPER_MODE_WRONG"
// ("{path} {mode in octal}", 0 when unreadable) and "HELPER_OWNER_WRONG",
// each with the installed path.
Result<void, Fail> helpers_ok(const Sys& sys, const Layout& layout, std::uint32_t gid, const ToolDigests& digests);

// Rewrites all three tools from the kept copies when helpers_ok finds a
// fault; false when they were in order. "HELPER_COPY_MISSING" and
// "HELPER_COPY_HASH_MISMATCH" with the kept copy's path.
Result<bool, Fail> ensure_helpers(Sys& sys, const Layout& layout, std::uint32_t gid, const ToolDigests& digests);

// Removes the tool folder, and the shared program folder when it is empty.
// The kept copies go with the state folder.
Result<void, Fail> remove_helpers(Sys& sys, const Layout& layout);

}  // namespace helpers
}  // namespace vorlo
