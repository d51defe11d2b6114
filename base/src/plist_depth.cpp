// Nesting checks run before libplist sees the bytes: its 2.2 parsers and its
// free recurse once per level, so a deeply nested file (a user can place one
// in an app bundle the daemon reads) would exhaust the stack.
#include <cstdint>
#include <vector>

#include "plist_depth.hpp"

namespace vorlo::plist {

namespace {

// Element nesting allowed around the values: <plist> and the value itself.
constexpr int kXmlSlack = 2;

size_t find_or_end(std::string_view s, std::string_view what, size_t from) {
    const size_t at = s.find(what, from);
    return at == std::string_view::npos ? s.size() : at + what.size();
}

std::uint64_t big_endian(std::string_view s, size_t at, size_t n) {
    std::uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}

}  // namespace

bool xml_too_deep(std::string_view s) {
    int depth = 0;
    size_t i = 0;
    while ((i = s.find('<', i)) != std::string_view::npos) {
        std::string_view rest = s.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            i = find_or_end(s, "-->", i + 4);
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            i = find_or_end(s, "]]>", i + 9);
        } else if (rest.substr(0, 2) == "<?") {
            i = find_or_end(s, "?>", i + 2);
        } else if (rest.substr(0, 2) == "<!") {
            i = find_or_end(s, ">", i + 2);
        } else if (rest.substr(0, 2) == "</") {
            --depth;
            i = find_or_end(s, ">", i + 2);
        } else {
            // A start tag: up to its ">", quoted attribute values skipped.
            size_t j = i + 1;
            char quote = 0;
            for (; j < s.size(); ++j) {
                if (quote) {
                    if (s[j] == quote) quote = 0;
                } else if (s[j] == '"' || s[j] == '\'') {
                    quote = s[j];
                } else if (s[j] == '>') {
                    break;
                }
            }
            const bool self_closing = j < s.size() && j > i + 1 && s[j - 1] == '/';
            if (!self_closing && ++depth > kMaxDepth + kXmlSlack) return true;
            i = j;
        }
    }
    return false;
}

BinaryDepth binary_depth(std::string_view s) {
    // Trailer: 6 unused bytes, offset size, reference size, object count, top
    // object, offset table position (the last three 8 bytes each).
    if (s.size() < 8 + 32) return BinaryDepth::Fine;
    const size_t t = s.size() - 32;
    const size_t off_size = static_cast<unsigned char>(s[t + 6]);
    const size_t ref_size = static_cast<unsigned char>(s[t + 7]);
    const std::uint64_t count = big_endian(s, t + 8, 8);
    const std::uint64_t top = big_endian(s, t + 16, 8);
    const std::uint64_t table = big_endian(s, t + 24, 8);
    // What does not hold together is left for libplist to refuse.
    if (off_size < 1 || off_size > 8 || ref_size < 1 || ref_size > 8 || count == 0 || top >= count ||
        table > t || count > (t - table) / off_size)
        return BinaryDepth::Fine;

    auto children = [&](std::uint64_t obj, std::vector<std::uint64_t>& out) {
        out.clear();
        const std::uint64_t at = big_endian(s, static_cast<size_t>(table + obj * off_size), off_size);
        if (at >= table) return;
        const auto marker = static_cast<unsigned char>(s[at]);
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) return;  // array, set, dictionary
        std::uint64_t n = marker & 0x0f;
        std::uint64_t refs = at + 1;
        if (n == 0x0f) {
            if (refs >= table) return;
            const auto int_marker = static_cast<unsigned char>(s[refs]);
            if ((int_marker >> 4) != 0x1 || (int_marker & 0x0f) > 3) return;
            const size_t len = size_t{1} << (int_marker & 0x0f);
            if (refs + 1 + len > table) return;
            n = big_endian(s, static_cast<size_t>(refs + 1), len);
            refs += 1 + len;
        }
        if (type == 0xD) {
            if (n > (table - refs) / (2 * ref_size)) return;
            refs += n * ref_size;  // keys are strings; only the values nest
        } else if (n > (table - refs) / ref_size) {
            return;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t child = big_endian(s, static_cast<size_t>(refs + k * ref_size), ref_size);
            if (child < count) out.push_back(child);
        }
    };

    // Depth-first with an explicit stack; each object's depth below it and
    // the number of values it stands for (libplist copies a shared object at
    // every reference) are worked out once.
    enum : std::uint8_t { kNew, kOpen, kDone };
    std::vector<std::uint8_t> state(static_cast<size_t>(count), kNew);
    std::vector<std::uint16_t> below(static_cast<size_t>(count), 0);
    std::vector<std::uint64_t> values(static_cast<size_t>(count), 1);
    auto add_child = [&](std::uint64_t parent, std::uint64_t kid) -> bool {
        if (below[kid] + 1 > below[parent]) below[parent] = static_cast<std::uint16_t>(below[kid] + 1);
        values[parent] += values[kid];
        return values[parent] <= kMaxBinaryValues;
    };
    struct Frame {
        std::uint64_t obj;
        std::vector<std::uint64_t> kids;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({top, {}, 0});
    children(top, stack.back().kids);
    state[top] = kOpen;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.kids.size()) {
            state[f.obj] = kDone;
            const std::uint64_t done = f.obj;
            stack.pop_back();
            if (!stack.empty() && !add_child(stack.back().obj, done)) return BinaryDepth::TooLarge;
            continue;
        }
        const std::uint64_t kid = f.kids[f.next++];
        if (state[kid] == kOpen) return BinaryDepth::Cycle;
        if (state[kid] == kDone) {
            if (stack.size() + below[kid] >= static_cast<size_t>(kMaxDepth)) return BinaryDepth::TooDeep;
            if (!add_child(f.obj, kid)) return BinaryDepth::TooLarge;
            continue;
        }
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return BinaryDepth::TooDeep;
        state[kid] = kOpen;
        stack.push_back({kid, {}, 0});
        children(kid, stack.back().kids);
    }
    return BinaryDepth::Fine;
}

}  // namespace vorlo::plist
