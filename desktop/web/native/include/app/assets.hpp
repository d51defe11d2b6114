#pragma once
// The embedded web interface: every file of the interface build, compressed
// with Brotli and kept in the program's read-only data, and the content
// security policy the page is served with.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlo::app {

struct AssetEntry {
    std::string_view path;                      // absolute request path: "/index.html", "/assets/..."
    std::span<const unsigned char> compressed;  // Brotli (RFC 7932)
    std::size_t size;                           // bytes once decompressed
};

struct Asset {
    std::string bytes;              // the whole file, decompressed for this request
    std::string_view content_type;  // chosen from the path's extension
};

class AssetMap {
public:
    std::span<const AssetEntry> entries() const;
    // The file at exactly this path, decompressed; nothing for a path outside
    // the map (no query strings, no fallbacks: those are the server's choice).
    std::optional<Asset> lookup(std::string_view path) const;
    // 'sha256-<base64>' of every inline script of index.html, in page order.
    std::span<const std::string_view> script_hashes() const;
    // default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';
    // script-src 'self' <hashes>; connect-src ipc: http://ipc.localhost;
    // font-src 'self' data:
    std::string_view policy() const;
};

// "text/html", "text/javascript", "image/png", ...; "application/octet-stream"
// for an extension the interface never uses.
std::string_view content_type_for(std::string_view path);

// index.html marks its one inline style element with this nonce value; the
// server puts a fresh random value in its place for every load. The nonce is
// never added to style-src: that would make browsers ignore 'unsafe-inline'
// and refuse every inline style attribute of the interface.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VORLO_STYLE_NONCE__";
std::string fill_style_nonce(std::string_view page, std::string_view nonce);

}  // namespace vorlo::app
