#include <gtest/gtest.h>

#include "health_fixture.hpp"

using namespace vorlo;
using namespace vorlo::testing;

// An editor whose own wrapper setting starts Claude is told on the entry
// row, never as an ok line: one line per settings file, to open and read.
TEST(HealthEditorWrapper, AConflictingSettingIsNotOk) {
    const std::string file = "/Users/ann/Library/Application Support/Code/User/settings.json";
    for (Language lang : {Language::En, Language::ZhCn}) {
        HealthInput in = english_input();
        in.lang = lang;
        in.fence.protected_ = true;
        EntryObservation e;
        e.kind = EntryKind::Vscode;
        e.path = "/Users/ann/.vscode/extensions/anthropic.claude-code";
        e.isolated = true;
        in.entries.push_back(e);
        in.fence.wrapper_conflicts.push_back(file);
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::Entries);
        EXPECT_EQ(r.level, HealthLevel::Warn);
        EXPECT_EQ(r.text, lang == Language::En
                              ? "1 editor starts Claude with a setting of its own, so a Claude opened there isn't isolated"
                              : "有 1 个编辑器用自己的设置启动 Claude，从那里打开的 Claude 没纳入隔离");
        // The setting is the user's: the row offers no fix of its own.
        EXPECT_FALSE(o.fix_for(HealthRowId::Entries).has_value());
        ASSERT_EQ(r.details.size(), 2u);
        const Line got = line_of(r.details[1]);
        EXPECT_EQ(got.level, "warn");
        EXPECT_NE(got.value.find("claudeCode.claudeProcessWrapper"), std::string::npos) << got.value;
        EXPECT_EQ(got.fix, reveal_fix(file));
    }
}

// Entry points outside the fence are worse than an editor's setting and keep
// their own text and fix.
TEST(HealthEditorWrapper, UnisolatedEntriesComeFirst) {
    HealthInput in = english_input();
    in.fence.protected_ = true;
    EntryObservation e;
    e.kind = EntryKind::Native;
    e.path = "/a";
    e.isolated = false;
    in.entries.push_back(e);
    in.fence.wrapper_conflicts.push_back("/Users/ann/settings.json");
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::Entries);
    EXPECT_EQ(r.text, "1 Claude entry point isn't isolated yet");
    EXPECT_TRUE(o.fix_for(HealthRowId::Entries).has_value());
    EXPECT_EQ(r.details.size(), 2u);
}
