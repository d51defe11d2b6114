/*
 * Pins the wording that copy::fill and copy::error_copy give. Filling is checked through a table
 * of template, pairs and wanted text. The error rows are first swept over all_error_codes for
 * gaps, then a few are compared word for word in both languages, through the raw fields and the
 * language helpers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/copy.hpp"

using namespace vorlo;

TEST(CopyFill, Cases) {
    struct Case {
        const char* tmpl;
        std::vector<copy::FillPair> pairs;
        const char* want;
    };
    // Pairs are applied one after another, so their order counts: with a={b} first and b=2 second,
    // {a} becomes {b} and then 2, while the reverse order stops at {b}. What a pair puts in is not
    // filled again by that same pair. A placeholder without an exactly matching pair stays as
    // written.
    const Case cases[] = {
        {"{x} and {y}", {{"y", "2"}}, "{x} and 2"},
        {"{n} of {n}", {{"n", "3"}}, "3 of 3"},
        {"{{a}}", {{"a", "v"}}, "{v}"},
        {"{a}", {{"a", "{b}"}, {"b", "2"}}, "2"},
        {"{a}", {{"b", "2"}, {"a", "{b}"}}, "{b}"},
        {"{a}{a}", {{"a", "{a}"}}, "{a}{a}"},
        {"x{}y{}", {{"", "-"}}, "x-y-"},
        {"{reason} {countdown}", {}, "{reason} {countdown}"},
        {"{ a}{a }{A}", {{"a", "v"}}, "{ a}{a }{A}"},
        {"剩余 {countdown}。", {{"countdown", "01:05"}}, "剩余 01:05。"},
        {"{aa}", {{"a", "v"}}, "{aa}"},
        {"", {{"a", "v"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(copy::fill(c.tmpl, c.pairs), c.want) << c.tmpl;
    EXPECT_EQ(copy::fill("{reason}", {{"reason", "ok"}}), "ok");
}

TEST(ErrorCopy, EveryCodeHasItsOwnRowInBothLanguages) {
    for (ErrorCode c : all_error_codes) {
        const auto& row = copy::error_copy(c);
        // A lookup that fell back to another code's row would fail here.
        EXPECT_EQ(row.code, c) << to_string(c);
        EXPECT_FALSE(row.headline_zh.empty() || row.headline_en.empty() || row.detail_zh.empty() ||
                     row.detail_en.empty())
            << to_string(c);
        if (row.action) {
            EXPECT_FALSE(row.action->label_zh.empty() || row.action->label_en.empty()) << to_string(c);
        }
        // These two codes must have no action, and any other code must have one, so a new code
        // without an action fails until it is listed here.
        const bool none = c == ErrorCode::UnknownSetting || c == ErrorCode::NotImplemented;
        EXPECT_EQ(row.action.has_value(), !none) << to_string(c);
    }
}

TEST(ErrorCopy, SampleRows) {
    const auto& p = copy::error_copy(ErrorCode::ProxyUnreachable);
    EXPECT_EQ(p.headline(Language::ZhCn), "已阻断");
    EXPECT_EQ(p.detail(Language::En), "Can't reach the channel");
    EXPECT_EQ(p.action_in(Language::ZhCn), (Action{ActionId::ChangeExit, "更换通道"}));
    EXPECT_EQ(p.action_in(Language::En), (Action{ActionId::ChangeExit, "Change channel"}));

    const auto& o = copy::error_copy(ErrorCode::Offline);
    EXPECT_EQ(o.detail_en, "Your computer is offline — it's not the channel");
    EXPECT_EQ(o.detail_zh, "你的电脑没联网，不是通道的问题");
    EXPECT_EQ(copy::error_copy(ErrorCode::ClaudeUnfenced).action->id, ActionId::RelaunchClaude);
    EXPECT_EQ(copy::error_copy(ErrorCode::NotImplemented).action_in(Language::En), std::nullopt);

    // A service that is not running blocked nothing it could tell of.
    const auto& down = copy::error_copy(ErrorCode::DaemonNotRunning);
    EXPECT_EQ(down.headline(Language::ZhCn), "需要修复");
    EXPECT_EQ(down.headline(Language::En), "Needs repair");
    EXPECT_EQ(down.action_in(Language::En), (Action{ActionId::Repair, "Repair"}));
}
