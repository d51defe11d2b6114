#include "base/percent.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace vorlo::percent {

std::optional<std::string> decode(std::string_view text, Plus plus) {
    // The decoded text may be a password: reserve up front so it never moves,
    // and wipe what was decoded when refusing. The buffer is never the string's
    // inline one, so the moves that hand the result on carry the same storage
    // and leave no copy behind for the final owner to miss when it wipes.
    std::string out;
    out.reserve(std::max(text.size(), sizeof(std::string)));
    auto refuse = [&out]() -> std::optional<std::string> {
        if (out.capacity() > 0) OPENSSL_cleanse(out.data(), out.capacity());
        return std::nullopt;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            int hi = i + 1 < text.size() ? hex::digit_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex::digit_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) return refuse();
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus == Plus::Space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    if (!text::valid_utf8(out)) return refuse();
    return out;
}

}  // namespace vorlo::percent
