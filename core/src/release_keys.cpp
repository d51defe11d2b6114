/*
 * Reads a comma-separated list of key entries, splits them at their first colon and collects them
 * in a TrustedKeys, giving nothing if one entry is refused.
 */
#include "base/text.hpp"
#include "core/release.hpp"

namespace vorlo::release {

std::optional<TrustedKeys> keys_from_list(std::string_view value) {
    TrustedKeys keys;
    std::size_t from = 0;
    // At from == size() one empty last piece is read, so "" gives an empty set, not a failure.
    while (from <= value.size()) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view piece = text::trim_unicode(value.substr(from, comma - from));
        from = comma + 1;
        if (piece.empty()) continue;
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto added = TrustedKeys::with_hex(std::move(keys), text::trim_unicode(piece.substr(0, colon)),
                                           text::trim_unicode(piece.substr(colon + 1)));
        if (!added) return std::nullopt;
        keys = std::move(*added);
    }
    return keys;
}

}  // namespace vorlo::release
