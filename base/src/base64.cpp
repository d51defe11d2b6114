/*
 * Both alphabets share one encoder and one decoder, and the public functions choose the alphabet
 * and the padding rule. Encoding packs three bytes into 24 bits and cuts them into four 6-bit
 * digits, with a shorter group for the remainder. Decoding first settles the length and padding
 * questions, then feeds digits through a bit accumulator that releases a byte whenever eight bits
 * are there.
 */
#include "base/base64.hpp"

namespace vorlo::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
    // padding this is an upper bound.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over its
        // neighbours' bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    size_t rest = bytes.size() - i;
    // One byte fills two digits, the low four bits of the second being zero: "f" (0x66) gives 25
    // and 32, so "Zg", or "Zg==" padded.
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
        if (pad) out += "=";
    }
    return out;
}

int value_of(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

std::optional<std::string> decode_with(std::string_view text, bool url, Padding padding) {
    // Counts at most two "="; a third stays in the body, where value_of refuses it.
    size_t pads = 0;
    while (pads < text.size() && pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
    std::string_view body = text.substr(0, text.size() - pads);
    if (pads > 0 && padding == Padding::Forbidden) return std::nullopt;
    if (pads > 0 && text.size() % 4 != 0) return std::nullopt;
    if (pads == 0 && body.size() % 4 != 0 && padding == Padding::Required) return std::nullopt;
    // A lone last digit carries 6 bits, too few for a byte, so this length fails under every
    // padding rule.
    if (body.size() % 4 == 1) return std::nullopt;
    if (pads > 0 && (body.size() + pads) % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(body.size() * 3 / 4);
    // Bits already written out are not masked off: they drift upwards and fall off the unsigned
    // value, while `bits` counts the low ones still pending.
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = value_of(c, url);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // "Zh==" ends with 4 pending bits whose value is 1, and is refused, since "Zg==" already
    // stands for the same byte.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStd, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::optional<std::string> decode(std::string_view text, Padding padding) {
    return decode_with(text, false, padding);
}
std::optional<std::string> decode_url(std::string_view text, Padding padding) {
    return decode_with(text, true, padding);
}

}  // namespace vorlo::base64
