#include "app/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "generated.hpp"

namespace vorlo::app {

namespace {

// The extensions a Vite build of the interface emits.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kContentTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain"},
}};

}  // namespace

std::span<const AssetEntry> AssetMap::entries() const {
    return {generated::kAssets, generated::kAssetCount};
}

std::optional<Asset> AssetMap::lookup(std::string_view path) const {
    for (const AssetEntry& entry : entries()) {
        if (entry.path != path) continue;
        std::string bytes(entry.size, '\0');
        std::size_t decoded = bytes.size();
        auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
        // A file that does not decode to its recorded size is a defect of the
        // build; serving part of it would be worse than serving nothing.
        if (BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded, out) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            decoded != entry.size)
            return std::nullopt;
        return Asset{std::move(bytes), content_type_for(path)};
    }
    return std::nullopt;
}

std::span<const std::string_view> AssetMap::script_hashes() const {
    return {generated::kScriptHashes, generated::kScriptHashCount};
}

std::string_view AssetMap::policy() const { return generated::kPolicy; }

std::string_view content_type_for(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot);
        for (const auto& [known, type] : kContentTypes)
            if (ext == known) return type;
    }
    return "application/octet-stream";
}

std::string fill_style_nonce(std::string_view page, std::string_view nonce) {
    std::string out(page);
    if (auto at = out.find(kStyleNoncePlaceholder); at != std::string::npos)
        out.replace(at, kStyleNoncePlaceholder.size(), nonce);
    return out;
}

}  // namespace vorlo::app
