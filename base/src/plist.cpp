// Binary and XML property lists through libplist, turned into our value.
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "base/plist.hpp"
#include "plist_depth.hpp"
#include "plist_dict.hpp"

namespace vorlo::plist {

namespace {

// Seconds from the Unix epoch to 2001-01-01, where property-list dates count from.
constexpr std::int64_t kMacEpoch = 978307200;

// Lets a unique_ptr own a libplist tree: plist_t is a void pointer, so the smart pointer's default
// delete could not release it.
struct NodeFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Copies one libplist node and all below it into our own value. Returns an error code, or nothing
// on success; out is assigned only on success. Containers call back in with depth + 1, so a
// container at kMaxDepth is accepted only when it is empty.
std::optional<std::string> convert(plist_t node, int depth, Value& out) {
    if (depth > kMaxDepth) return "PLIST_TOO_DEEP";
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            out = Value(b != 0);
            return std::nullopt;
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            out = Value(static_cast<std::int64_t>(u));
            return std::nullopt;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            out = Value(d);
            return std::nullopt;
        }
        case PLIST_STRING: {
            std::uint64_t len = 0;
            // The pointer leads into the node, which dies with the tree, so the bytes are copied.
            // Passing the length keeps embedded zero bytes; a null pointer becomes an empty
            // string.
            const char* p = plist_get_string_ptr(node, &len);
            out = Value(std::string(p ? p : "", p ? len : 0));
            return std::nullopt;
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Keep the microseconds within 0..999999 below the second.
            std::int64_t s = static_cast<std::int64_t>(sec) + kMacEpoch;
            // The instant stays the same: 10 s with -250000 µs becomes 9 s with 750000 µs, so s
            // ends as 978307209.
            while (usec < 0) {
                usec += 1000000;
                --s;
            }
            out = Value(Date{s, usec});
            return std::nullopt;
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            out = Value(Data{std::string(p ? p : "", p ? len : 0)});
            return std::nullopt;
        }
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            out = Value(Uid{u});
            return std::nullopt;
        }
        case PLIST_ARRAY: {
            Array items;
            const std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                Value v;
                // The child stays owned by the array node and must not be freed here. The first
                // failure drops the items gathered so far.
                if (auto e = convert(plist_array_get_item(node, i), depth + 1, v)) return e;
                items.push_back(std::move(v));
            }
            out = Value(std::move(items));
            return std::nullopt;
        }
        case PLIST_DICT: {
            Dict entries;
            EntryIndex index;
            plist_dict_iter it = nullptr;
            // libplist allocates the iterator, and the caller has to free it.
            plist_dict_new_iter(node, &it);
            std::optional<std::string> failure;
            for (;;) {
                char* key = nullptr;
                plist_t child = nullptr;
                plist_dict_next_item(node, it, &key, &child);
                // A null child marks the end of the dictionary. The key is a copy made for us, so
                // it is freed on this path too.
                if (!child) {
                    std::free(key);
                    break;
                }
                std::string k = key ? key : "";
                std::free(key);
                Value v;
                // Leaves the loop instead of returning, so that the iterator is freed before the
                // failure is passed on.
                if ((failure = convert(child, depth + 1, v))) break;
                set_entry(entries, index, std::move(k), std::move(v));
            }
            std::free(it);
            if (failure) return failure;
            out = Value(std::move(entries));
            return std::nullopt;
        }
        // The code is provisional: through_libplist swaps it for the binary one when the input was
        // binary.
        default: return "PLIST_XML_INVALID";
    }
}

// Expects Binary or Xml; both callers deal with Text beforehand. The size and nesting checks come
// before the parser, which must not meet input that fails them.
Result<Value> through_libplist(std::string_view bytes, Form form) {
    const char* invalid = form == Form::Binary ? "PLIST_BINARY_INVALID" : "PLIST_XML_INVALID";
    // libplist takes 32-bit lengths. Without this check the cast below would wrap, and 4294967297
    // bytes would be parsed as 1.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return err("PLIST_TOO_LARGE");
    if (form == Form::Xml && xml_too_deep(bytes)) return err("PLIST_TOO_DEEP");
    if (form == Form::Binary) {
        switch (binary_depth(bytes)) {
            case BinaryDepth::Fine: break;
            case BinaryDepth::TooDeep: return err("PLIST_TOO_DEEP");
            case BinaryDepth::TooLarge: return err("PLIST_TOO_LARGE");
            case BinaryDepth::Cycle: return err("PLIST_BINARY_INVALID");
        }
    }
    plist_t raw = nullptr;
    const auto len = static_cast<std::uint32_t>(bytes.size());
    if (form == Form::Binary)
        plist_from_bin(bytes.data(), len, &raw);
    else
        plist_from_xml(bytes.data(), len, &raw);
    // Takes ownership at once, so each return below frees the tree. The result holds copies and
    // outlives it.
    Node root(raw);
    // The parsers' return values are not used; a root still null is the sign of failure.
    if (!root) return err(invalid);
    Value out;
    if (auto e = convert(raw, 1, out)) return err(*e == "PLIST_XML_INVALID" ? invalid : *e);
    return out;
}

}  // namespace

// Linear search in stored order. Null means either no such key or that this value is no
// dictionary. The pointer leads into this value, so it must not outlive it.
const Value* Value::find(std::string_view key) const {
    const Dict* d = dict();
    if (!d) return nullptr;
    for (const auto& [k, v] : *d)
        if (k == key) return &v;
    return nullptr;
}

const std::string* Value::find_string(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->string() : nullptr;
}

Form detect(std::string_view bytes) {
    // The binary signature counts only at byte 0, whereas XML may follow a byte order mark and
    // white space.
    if (bytes.substr(0, 6) == "bplist") return Form::Binary;
    std::string_view s = bytes;
    if (s.substr(0, 3) == "\xef\xbb\xbf") s.remove_prefix(3);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                          s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    // A lone "<" is not enough, since text-form data such as <0a0b> begins with it too. Empty
    // input falls through to Text.
    if (s.substr(0, 5) == "<?xml" || s.substr(0, 2) == "<!" || s.substr(0, 6) == "<plist") return Form::Xml;
    return Form::Text;
}

Result<Value> parse_xml_or_binary(std::string_view bytes) {
    const Form form = detect(bytes);
    if (form == Form::Text) return err("PLIST_FORM_UNSUPPORTED");
    return through_libplist(bytes, form);
}

Result<Value> parse(std::string_view bytes) {
    const Form form = detect(bytes);
    if (form == Form::Text) return parse_text(bytes);
    return through_libplist(bytes, form);
}

}  // namespace vorlo::plist
