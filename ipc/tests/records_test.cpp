/*
 * Pins the exact JSON text of the small records, and how enumeration and language names are read
 * and written. A record has two outputs: to_text writes members in a fixed order of its own, while
 * to_value gives a generic value whose keys are sorted. Both must carry the same members. Reading
 * a name gives an empty optional when it is not known, so callers have to handle that case.
 */
#include <gtest/gtest.h>

#include "ipc/records.hpp"

using namespace vorlo;

TEST(Records, Texts) {
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {SurfaceDetails{SurfaceId::Desktop, "桌面 App", std::nullopt, std::nullopt, false, {}, "basis"}.to_text(),
         R"({"id":"desktop","label":"桌面 App","score":null,"band":null,"live":false,"dimensions":[],"basis":"basis"})"},
        {DimensionScore{DimensionId::RemoteReach, "Remote reach", 12, 20, "why", std::nullopt}.to_text(),
         R"({"id":"remote_reach","label":"Remote reach","points":12,"max":20,"reason":"why","improve":null})"},
        {RouteRow{Route::Hy2, 800, std::nullopt, true, false}.to_text(),
         R"({"route":"hy2","kbps_up":800,"latency_ms":null,"reliable":true,"current":false})"},
        {ExitImportKeyResp{false, std::nullopt, std::nullopt, ErrorCode::KeyExpired}.to_text(),
         R"({"ok":false,"name":null,"expires":null,"error_code":"KEY_EXPIRED"})"},
        {ExitImportKeyResp{true, "tokyo", "2027-01-01", std::nullopt}.to_text(),
         R"({"ok":true,"name":"tokyo","expires":"2027-01-01","error_code":null})"},
        {DetectedKeyFile{"/Users/u/Downloads/a.key", "a.key", std::nullopt}.to_text(),
         R"({"path":"/Users/u/Downloads/a.key","name":"a.key","expires":null})"},
        {HealthSummary{HealthLevel::Warn, "t"}.to_text(), R"({"level":"warn","text":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, ValueHasSameMembersSorted) {
    SurfaceDetails d{SurfaceId::Terminal, "Terminal", 90, Band::High, true,
                     {DimensionScore{DimensionId::Fence, "Traffic isolation", 20, 20, "r", "i"}}, "b"};
    auto v = d.to_value();
    // Comparing parsed values ignores member order, so this proves equal content only; the dump
    // below pins the sorted order, nested records included.
    EXPECT_EQ(v, nlohmann::json::parse(d.to_text()));
    EXPECT_EQ(v.dump(),
              R"({"band":"high","basis":"b","dimensions":[{"id":"fence","improve":"i","label":"Traffic isolation","max":20,"points":20,"reason":"r"}],"id":"terminal","label":"Terminal","live":true,"score":90})");
}

TEST(Records, NamesReadExactly) {
    EXPECT_EQ(wire::from_name<HealthRowId>("fence_and_residue"), HealthRowId::FenceAndResidue);
    // Names are matched with their case, and a name that does not match gives no value instead of
    // a default.
    EXPECT_EQ(wire::from_name<HealthRowId>("Entries"), std::nullopt);
    EXPECT_EQ(wire::from_name<HealthRunLevel>("full"), HealthRunLevel::Full);
    EXPECT_EQ(wire::from_name<HealthRunLevel>("deep"), std::nullopt);
    EXPECT_EQ(wire::name_of(DimensionId::LoginUpdate), "login_update");
    EXPECT_EQ(wire::name_of(HealthLevel::Error), "error");
}

TEST(Records, Language) {
    struct Case {
        const char* text;
        std::optional<Language> want;
    };
    // Two spellings, "en" and "en-US", read as the same language. Other regions, other case and
    // trailing spaces are refused, not trimmed or folded.
    const Case cases[] = {
        {"zh-CN", Language::ZhCn}, {"en", Language::En}, {"en-US", Language::En}, {"EN", std::nullopt},
        {"zh-cn", std::nullopt},   {"", std::nullopt},   {"en-GB", std::nullopt}, {"en ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(language::from_name(c.text), c.want) << c.text;
    // Reading and writing back is not always the identity: "en-US" comes back as the shorter "en".
    EXPECT_EQ(language::name(*language::from_name("en-US")), "en");
    EXPECT_EQ(language::name(Language::ZhCn), "zh-CN");
    EXPECT_TRUE(language::english(Language::En));
    EXPECT_FALSE(language::english(Language::ZhCn));
}

TEST(Records, InvalidUtf8IsReplacedNotThrown) {
    DetectedKeyFile f{"/Users/u/\xff.key", "\xff.key", std::nullopt};
    std::string text;
    // The text is declared outside so that it can be checked after the macro; a throw would be
    // reported here as a failure.
    EXPECT_NO_THROW(text = f.to_text());
    EXPECT_EQ(text, "{\"path\":\"/Users/u/\xef\xbf\xbd.key\",\"name\":\"\xef\xbf\xbd.key\",\"expires\":null}");
}
