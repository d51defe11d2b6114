#pragma once
// The interface texts in Simplified Chinese ("zh-CN", the default) and English
// ("en"), compiled in from zh-CN.json and en.json (the web interface imports
// the same two files), and the app's lookup over them.
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/copy.hpp"

namespace vorlo::copy {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct TextTable {
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> texts;
    std::vector<std::string> keys;  // in the file's order
};

// Language code → its table: exactly "zh-CN" and "en".
using TextTables = std::map<std::string, TextTable, std::less<>>;

// Parses both tables on the first call (once, however many threads ask at the
// same time); read-only afterwards. The tables are checked by the build's
// tests; one that failed to parse would be empty, so lookups show the keys.
const TextTables& load_tables();

// The text of key in lang when lang is exactly "en" or "zh-CN" and its table
// has the key, else the zh-CN text, else the key itself; then filled with
// copy::fill: each "{name}" in turn, in the order given, left to right, a
// value never searched again for its own name, placeholders without a
// parameter left as they are.
std::string translate(std::string_view lang, std::string_view key, std::span<const FillPair> params = {});
std::string translate(std::string_view lang, std::string_view key, std::initializer_list<FillPair> params);

}  // namespace vorlo::copy
