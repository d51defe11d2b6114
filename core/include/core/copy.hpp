#pragma once
// Template filling for the rule library's texts, and the fixed user copy of
// every error code in both languages.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/errors.hpp"
#include "ipc/records.hpp"

namespace vorlo::copy {

using FillPair = std::pair<std::string_view, std::string_view>;

// Replaces each "{name}" by its value, pair by pair in the order given. A
// value is never searched again for the same name; there are no escapes, and
// placeholders without a pair stay as they are.
std::string fill(std::string_view tmpl, std::span<const FillPair> pairs);
std::string fill(std::string_view tmpl, std::initializer_list<FillPair> pairs);

struct ErrorCopyAction {
    ActionId id;
    std::string_view label_zh;
    std::string_view label_en;
};

struct ErrorCopy {
    ErrorCode code;
    std::string_view headline_zh;
    std::string_view headline_en;
    std::string_view detail_zh;
    std::string_view detail_en;
    std::optional<ErrorCopyAction> action;

    std::string_view headline(Language lang) const { return language::pick(lang, headline_zh, headline_en); }
    std::string_view detail(Language lang) const { return language::pick(lang, detail_zh, detail_en); }
    // The suggested action with its label in one language.
    std::optional<Action> action_in(Language lang) const;
};

// Every code has a row.
const ErrorCopy& error_copy(ErrorCode code);

}  // namespace vorlo::copy
