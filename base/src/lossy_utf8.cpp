#include "base/lossy_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorlo::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or the negated length of the
// longest prefix of one that is valid so far (at least 1) when it is broken.
int sequence_at(std::string_view s, size_t i) {
    auto byte = [&](size_t k) -> int {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
    };
    int c0 = byte(0);
    if (c0 < 0x80) return 1;
    int need;
    int lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c0 >= 0xc2 && c0 <= 0xdf) {
        need = 1;
    } else if (c0 >= 0xe0 && c0 <= 0xef) {
        need = 2;
        if (c0 == 0xe0) lo = 0xa0;
        if (c0 == 0xed) hi = 0x9f;
    } else if (c0 >= 0xf0 && c0 <= 0xf4) {
        need = 3;
        if (c0 == 0xf0) lo = 0x90;
        if (c0 == 0xf4) hi = 0x8f;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        int c = byte(static_cast<size_t>(k));
        int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (c < l || c > h) return -k;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    // Valid runs are copied whole: most text holds no invalid byte at all.
    std::string out;
    out.reserve(bytes.size());
    size_t run = 0, i = 0;
    while (i < bytes.size()) {
        // ASCII eight bytes at a time: no byte of the word has its top bit.
        if (std::uint64_t word; i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int n = sequence_at(bytes, i);
        if (n > 0) {
            i += static_cast<size_t>(n);
            continue;
        }
        out.append(bytes.substr(run, i - run));
        out.append("\xef\xbf\xbd");
        i += static_cast<size_t>(-n);
        run = i;
    }
    out.append(bytes.substr(run));
    return out;
}

}  // namespace vorlo::text
