#include <gtest/gtest.h>

#include <string>

#include "ipc/progress_steps.hpp"
#include "texts/translate.hpp"

using namespace vorlo;

// Every step the daemon can send has the app's text in both languages, and
// the app finds it again by the operation and percent the daemon sends.
TEST(ProgressSteps, EveryStepIsKnownToTheApp) {
    const copy::TextTables& tables = copy::load_tables();
    for (const ProgressStepRow& row : kProgressSteps) {
        const std::string key(row.key);
        for (const char* lang : {"zh-CN", "en"}) {
            const auto table = tables.find(lang);
            ASSERT_NE(table, tables.end()) << lang;
            EXPECT_TRUE(table->second.texts.contains(key)) << lang << " " << key;
        }
        EXPECT_FALSE(row.text.empty()) << key;
        EXPECT_EQ(progress::find_step(wire::name_of(row.op), row.percent), &row) << key;
    }
    EXPECT_EQ(progress::find_step("protect.on", 55), nullptr);
    EXPECT_EQ(progress::find_step("not.an.op", 20), nullptr);
}
