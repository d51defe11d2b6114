/*
 * Parses the two embedded JSON texts into tables on first use, then looks a key up in the asked
 * language, in zh-CN, and last takes the key itself. Parameters are filled after that choice, so
 * placeholders in an unknown key are filled too.
 */
#include "texts/translate.hpp"

#include <nlohmann/json.hpp>

namespace vorlo::copy {

namespace embedded {
extern const std::string_view kZhCn;
extern const std::string_view kEn;
}  // namespace embedded

namespace {

TextTable parse_table(std::string_view text) {
    TextTable table;
    // With exceptions turned off, bad text gives a discarded value and so an empty table;
    // ordered_json keeps the file's order for keys.
    auto json = nlohmann::ordered_json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return table;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) continue;
        table.keys.push_back(key);
        table.texts.emplace(key, value.get<std::string>());
    }
    return table;
}

// The pointer leads into the table, so it is good only while the table lives unchanged, as the
// static one does.
const std::string* find_text(const TextTables& tables, std::string_view lang, std::string_view key) {
    auto table = tables.find(lang);
    if (table == tables.end()) return nullptr;
    auto text = table->second.texts.find(key);
    return text == table->second.texts.end() ? nullptr : &text->second;
}

}  // namespace

const TextTables& load_tables() {
    static const TextTables tables = [] {
        TextTables t;
        t.emplace("zh-CN", parse_table(embedded::kZhCn));
        t.emplace("en", parse_table(embedded::kEn));
        return t;
    }();
    return tables;
}

std::string translate(std::string_view lang, std::string_view key, std::span<const FillPair> params) {
    const TextTables& tables = load_tables();
    const std::string* text = find_text(tables, lang, key);
    if (!text) text = find_text(tables, "zh-CN", key);
    return fill(text ? std::string_view(*text) : key, params);
}

std::string translate(std::string_view lang, std::string_view key, std::initializer_list<FillPair> params) {
    return translate(lang, key, std::span<const FillPair>(params.begin(), params.size()));
}

}  // namespace vorlo::copy
