/*
 * Turns a property list value into a libplist tree, recursing through arrays and dictionaries, and
 * serialises that tree to binary bytes for reader tests.
 */
#pragma once
// Property lists in the binary form, made with libplist from our value, for
// tests of readers that must accept what a Mac writes.
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "base/plist.hpp"

namespace vorlo::testing {

inline plist_t to_node(const plist::Value& v) {
    if (auto s = v.string()) return plist_new_string(s->c_str());
    if (auto b = v.boolean()) return plist_new_bool(*b);
    if (auto i = v.integer()) return plist_new_uint(static_cast<std::uint64_t>(*i));
    if (auto r = v.real()) return plist_new_real(*r);
    // libplist counts seconds from the start of 2001, so the Unix time 978307200 becomes 0.
    if (auto d = v.date()) return plist_new_date(static_cast<std::int32_t>(d->unix_seconds - 978307200), d->micros);
    if (auto d = v.data()) return plist_new_data(d->bytes.data(), d->bytes.size());
    if (auto u = v.uid()) return plist_new_uid(u->value);
    if (auto a = v.array()) {
        plist_t n = plist_new_array();
        // The array takes ownership of the item, so freeing the root later frees the whole tree.
        for (const auto& item : *a) plist_array_append_item(n, to_node(item));
        return n;
    }
    plist_t n = plist_new_dict();
    for (const auto& [k, item] : *v.dict()) plist_dict_set_item(n, k.c_str(), to_node(item));
    return n;
}

inline std::string binary_plist(const plist::Value& v) {
    plist_t node = to_node(v);
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(node, &bin, &len);
    // Copied by length, since binary data can contain zero bytes.
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

}  // namespace vorlo::testing
