/*
 * Tests the stored settings at two levels: SettingsStore on a file path, and the settings.get and
 * settings.set commands of a backend. A set is checked in three places, namely the answer, the
 * value held in memory and the bytes of settings.json, because these must agree after success,
 * refusal, a failed write and racing writers. Loading is checked by writing a file first and then
 * constructing a store on it, as the constructor is what reads it.
 */
#include "backend/settings.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "recording_hooks.hpp"
#include "os/dir_walk.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::slurp;
using testing::spit;

// The inside of a settings object, without braces and without custom_api_base, so that cases can
// wrap it, append members or cut pieces out. Its values differ from the defaults, which makes a
// file that was taken distinguishable from one that was rejected.
const std::string kSix = R"("language":"en","autostart":false,"allow_local_ports":[0,80,80],)"
                         R"("enhanced_protection":true,"tray_color_icons":true,"preferred_surface":"desktop")";

// Pins the file's exact text after a single set: the ports come out sorted and without the repeat,
// from 8080, 2222, 8080 to 2222, 8080. Settings that were not touched are written too, with their
// defaults, and no line break follows the closing brace.
TEST(SettingsFile, BytesAfterOneSet) {
    testing::BackendRig rig;
    auto b = rig.make();
    ASSERT_TRUE(b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {8080, 2222, 8080}}}));
    EXPECT_EQ(slurp(rig.data() / "settings.json"),
              "{\n"
              "  \"language\": \"zh-CN\",\n"
              "  \"autostart\": true,\n"
              "  \"allow_local_ports\": [\n"
              "    2222,\n"
              "    8080\n"
              "  ],\n"
              "  \"custom_api_base\": null,\n"
              "  \"enhanced_protection\": false,\n"
              "  \"tray_color_icons\": false,\n"
              "  \"preferred_surface\": \"terminal\"\n"
              "}");
    // An empty list stays on one line as [], unlike the filled list above.
    ASSERT_TRUE(b->call("settings.set", {{"key", "allow_local_ports"}, {"value", json::array()}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "custom_api_base"}, {"value", "https://api.example"}}));
    const std::string text = slurp(rig.data() / "settings.json");
    EXPECT_NE(text.find("  \"allow_local_ports\": [],\n  \"custom_api_base\": \"https://api.example\",\n"),
              std::string::npos)
        << text;
    // Written through a temporary file beside it, which is gone.
    for (const auto& e : std::filesystem::directory_iterator(rig.data()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST(SettingsFile, HostileApiBasesRefused) {
    testing::BackendRig rig;
    SettingsStore store(rig.data() / "settings.json");
    // A good base is stored first, so a refusal has something to preserve; with the default null,
    // a wrongly cleared value would go unnoticed.
    ASSERT_TRUE(store.set(SettingKey::CustomApiBase, "https://gw.example.org/v1"));
    const std::string before = slurp(rig.data() / "settings.json");
    for (const auto& b : vorlo::testing::hostile_api_bases()) {
        auto got = store.set(SettingKey::CustomApiBase, b.text);
        ASSERT_FALSE(got) << b.name;
        // The store answers with the bare code as text; the settings.set command wraps it in an
        // object under "code".
        EXPECT_EQ(got.error(), "API_BASE_INVALID") << b.name;
        EXPECT_EQ(store.snapshot().custom_api_base, std::optional<std::string>("https://gw.example.org/v1")) << b.name;
    }
    EXPECT_EQ(slurp(rig.data() / "settings.json"), before);
}

// A file is taken whole or not at all: one missing required key, repeated key, wrong type or port
// out of range gives the defaults for every setting, including those that were well formed. Only
// custom_api_base may be absent, and unknown keys are ignored.
TEST(SettingsFile, Load) {
    Settings stored;
    stored.language = Language::En;
    stored.autostart = false;
    stored.allow_local_ports = {0, 80, 80};  // taken as they are
    stored.enhanced_protection = true;
    stored.tray_color_icons = true;
    stored.preferred_surface = SurfaceId::Desktop;
    // Expected where the file also has a base; the unknown "extra" key in that case must leave no
    // trace.
    Settings with_base = stored;
    with_base.custom_api_base = "https://x";

    struct Case {
        std::string name;
        std::string text;
        Settings want;
    };
    // Two cases cut kSix by searching for its text: one keeps everything from "autostart" on to
    // replace the language, the other stops before the surface value. Reordering or renaming
    // members of kSix breaks these cuts. The language "en-US" loads as English, whereas "Desktop"
    // does not load as "desktop".
    const Case cases[] = {
        {"six keys, no custom_api_base", "{" + kSix + "}", stored},
        {"null custom_api_base", "{" + kSix + R"(,"custom_api_base":null})", stored},
        {"text custom_api_base and an unknown key", "{" + kSix + R"(,"custom_api_base":"https://x","extra":[1]})",
         with_base},
        {"en-US", R"({"language":"en-US",)" + kSix.substr(kSix.find("\"autostart")) + "}", stored},
        {"no tray_color_icons", R"({"language":"en","autostart":false,"allow_local_ports":[],)"
                                R"("enhanced_protection":true,"preferred_surface":"desktop"})",
         Settings{}},
        {"repeated key", "{" + kSix + R"(,"autostart":true})", Settings{}},
        {"wrong type", R"({"language":"en","autostart":"false","allow_local_ports":[],)"
                       R"("enhanced_protection":true,"tray_color_icons":true,"preferred_surface":"desktop"})",
         Settings{}},
        {"port out of range", R"({"language":"en","autostart":false,"allow_local_ports":[70000],)"
                              R"("enhanced_protection":true,"tray_color_icons":true,"preferred_surface":"desktop"})",
         Settings{}},
        {"surface by another case", "{" + kSix.substr(0, kSix.find("\"desktop\"")) + "\"Desktop\"}", Settings{}},
        {"trailing text", "{" + kSix + "} x", Settings{}},
        {"not JSON", "language=en", Settings{}},
        {"empty", "", Settings{}},
        {"nested far too deep",
         "{" + kSix + R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", Settings{}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        spit(dir / "settings.json", c.text);
        SettingsStore store(dir / "settings.json");
        EXPECT_EQ(store.snapshot(), c.want) << c.name;
        // EXPECT_TRUE around the comparison keeps a failure from printing both texts, which for
        // the deeply nested case hold 200,000 brackets.
        EXPECT_TRUE(slurp(dir / "settings.json") == c.text) << c.name << ": the file is not rewritten at load";
    }
    // No file at all gives the defaults, and so must each kind of entry planted at the file's
    // path; constructing the store must neither throw nor hang on them.
    testing::TempDir none;
    EXPECT_EQ(SettingsStore(none / "settings.json").snapshot(), Settings{});
    for (auto what : testing::kPlanted) {
        testing::plant(none / "settings.json", what);
        EXPECT_EQ(SettingsStore(none / "settings.json").snapshot(), Settings{}) << testing::planted_name(what);
    }
}

// Runs one settings.set per case and then reads the setting back, so a refusal is checked by its
// error and by the value that stays. A missing value acts as null: it clears custom_api_base but
// is a type error for autostart.
TEST(SettingsCommands, Set) {
    struct Case {
        json args;
        CallResult want;
        std::string key;   // the setting to read back
        json stored;       // its value afterwards
    };
    const json ok = {{"ok", true}, {"error_code", nullptr}};
    // Nothing installed: the install takes these when it runs.
    const json later = {{"applied", false}, {"error_code", nullptr}, {"ok", true}};
    // Also the answer for a value of the right type but outside the known choices, such as the
    // language "fr" or the surface "Remote".
    const json type = {{"code", "UNKNOWN_SETTING"}, {"detail", "TYPE"}};
    // The command refuses ports below 1024, so 1023 fails and 1024 passes. One low port refuses
    // the whole list, and -1 gets this answer too, while 70000 is a type error.
    const json low = {{"code", "CONFIG_INVALID"}, {"detail", "PORT_BELOW_1024"}};
    // A key that is missing, not text or spelled in another case gets this answer without a
    // detail.
    const json unknown = {{"code", "UNKNOWN_SETTING"}};
    const Case cases[] = {
        {{{"key", "allow_local_ports"}, {"value", {8080, 2222, 8080}}}, later, "allow_local_ports", {2222, 8080}},
        {{{"key", "allow_local_ports"}, {"value", {0, 80}}}, unexpected(low), "allow_local_ports", json::array()},
        {{{"key", "allow_local_ports"}, {"value", {8080, 1023}}}, unexpected(low), "allow_local_ports", json::array()},
        {{{"key", "allow_local_ports"}, {"value", {1024}}}, later, "allow_local_ports", {1024}},
        {{{"key", "allow_local_ports"}, {"value", {70000}}}, unexpected(type), "allow_local_ports", json::array()},
        {{{"key", "allow_local_ports"}, {"value", {80.5}}}, unexpected(type), "allow_local_ports", json::array()},
        {{{"key", "allow_local_ports"}, {"value", {-1}}}, unexpected(low), "allow_local_ports", json::array()},
        {{{"key", "allow_local_ports"}, {"value", "80"}}, unexpected(type), "allow_local_ports", json::array()},
        {{{"key", "language"}, {"value", "en-US"}}, ok, "language", "en"},
        {{{"key", "language"}, {"value", "fr"}}, unexpected(type), "language", "zh-CN"},
        {{{"key", "Language"}, {"value", "en"}}, unexpected(unknown), "language", "zh-CN"},
        {{{"key", 3}, {"value", "en"}}, unexpected(unknown), "language", "zh-CN"},
        {{{"value", "en"}}, unexpected(unknown), "language", "zh-CN"},
        {{{"key", "autostart"}, {"value", 1}}, unexpected(type), "autostart", true},
        {{{"key", "autostart"}}, unexpected(type), "autostart", true},
        {{{"key", "tray_color_icons"}, {"value", true}}, ok, "tray_color_icons", true},
        {{{"key", "custom_api_base"}, {"value", "https://x"}}, later, "custom_api_base", "https://x"},
        {{{"key", "custom_api_base"}}, later, "custom_api_base", nullptr},
        {{{"key", "custom_api_base"}, {"value", 5}}, unexpected(type), "custom_api_base", nullptr},
        {{{"key", "custom_api_base"}, {"value", "https://user:pw@x"}}, unexpected(json{{"code", "API_BASE_INVALID"}}),
         "custom_api_base", nullptr},
        {{{"key", "preferred_surface"}, {"value", "remote"}}, ok, "preferred_surface", "remote"},
        {{{"key", "preferred_surface"}, {"value", "Remote"}}, unexpected(type), "preferred_surface", "terminal"},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so a refused set must read back the default and find no file
        // left by an earlier case.
        testing::BackendRig rig;
        auto b = rig.make();
        auto got = b->call("settings.set", c.args);
        // Must stop the test here on a mismatch, because the next line picks the value or the
        // error of each side by its own state.
        ASSERT_EQ(got.ok(), c.want.ok()) << c.args.dump();
        EXPECT_EQ(got.ok() ? *got : got.error(), c.want.ok() ? *c.want : c.want.error()) << c.args.dump();
        auto value = b->call("settings.get", {{"key", c.key}});
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, (json{{"key", c.key}, {"value", c.stored}})) << c.args.dump();
        // A refused value writes nothing.
        EXPECT_EQ(std::filesystem::exists(rig.data() / "settings.json"), got.ok()) << c.args.dump();
    }
}

TEST(SettingsCommands, Get) {
    testing::BackendRig rig;
    auto b = rig.make();
    EXPECT_EQ(*b->call("settings.get", {{"key", "autostart"}}), (json{{"key", "autostart"}, {"value", true}}));
    const json all = {{"language", "zh-CN"},        {"autostart", true},          {"allow_local_ports", json::array()},
                      {"custom_api_base", nullptr}, {"enhanced_protection", false}, {"tray_color_icons", false},
                      {"preferred_surface", "terminal"}};
    // Unlike settings.set, reading with an unknown key, a key that is not text or no arguments at
    // all is no error: it returns every setting.
    for (const json& args : {json::object(), json{{"key", "Autostart"}}, json{{"key", 1}}, json(nullptr)}) {
        EXPECT_EQ(*b->call("settings.get", args), all) << args.dump();
    }
    EXPECT_EQ(b->settings(), all);
    EXPECT_EQ(b->language(), "zh-CN");
    ASSERT_TRUE(b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    EXPECT_EQ(b->language(), "en");
}

// The shell is told about autostart only for sets that succeed after start. The earlier set is
// stored but not replayed when the hooks arrive, the refused "yes" makes no call, and neither does
// a change to another setting, so two calls remain.
TEST(SettingsCommands, AutostartReachesTheShellOnceHooked) {
    testing::BackendRig rig;
    auto b = rig.make();
    ASSERT_TRUE(b->call("settings.set", {{"key", "autostart"}, {"value", false}}));  // no hooks yet
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    ASSERT_TRUE(b->call("settings.set", {{"key", "autostart"}, {"value", true}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "autostart"}, {"value", false}}));
    EXPECT_FALSE(b->call("settings.set", {{"key", "autostart"}, {"value", "yes"}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "tray_color_icons"}, {"value", true}}));
    EXPECT_EQ(hooks->autostart_calls(), (std::vector<bool>{true, false}));
}

TEST(SettingsStore, AFailedWriteKeepsTheOldValue) {
    testing::BackendRig rig;
    auto b = rig.make();
    // The cap lives inside the lambda and ends with it, so the checks below run without a limit on
    // file size.
    auto got = [&] {
        testing::FileSizeCap full(4);  // a full disk: no room for the file
        return b->call("settings.set", {{"key", "language"}, {"value", "en"}});
    }();
    ASSERT_FALSE(got);
    // A failed write is answered with the same error as a value of the wrong type, so a caller
    // cannot tell the two apart by the code.
    EXPECT_EQ(got.error(), (json{{"code", "UNKNOWN_SETTING"}, {"detail", "TYPE"}}));
    EXPECT_EQ(b->language(), "zh-CN");
    EXPECT_FALSE(std::filesystem::exists(rig.data() / "settings.json"));

    // A folder that cannot be made fails the same way.
    testing::TempDir dir;
    // A regular file stands where the settings folder would have to be, so the folder cannot be
    // created.
    spit(dir / "file", "x");
    SettingsStore store(dir / "file" / "settings.json");
    EXPECT_FALSE(store.set(SettingKey::Autostart, false));
    EXPECT_TRUE(store.snapshot().autostart);
}

// A full disk, as a cap on the size of any file this process writes (the
// signal it would raise ignored, so the write fails with EFBIG): the set
// answers the failure, the app and the next start both see the old value,
// and no temporary file is left.
TEST(SettingsStore, AFullDiskKeepsTheOldValueEverywhere) {
    testing::TempDir dir;
    {
        // This store writes the file and is gone before the next one loads it, so the value under
        // test has come from disk.
        SettingsStore store(dir / "settings.json");
        ASSERT_TRUE(store.set(SettingKey::Language, "en"));
    }
    const std::string before = slurp(dir / "settings.json");
    SettingsStore store(dir / "settings.json");
    {
        // Sixteen bytes are fewer than any settings file needs, so both sets below fail partway
        // through writing.
        testing::FileSizeCap cap(16);
        EXPECT_FALSE(store.set(SettingKey::Language, "zh-CN"));
        EXPECT_FALSE(store.set(SettingKey::AllowLocalPorts, json::array({8080})));
    }
    // Memory must not run ahead of the disk: the refused values may show neither in this store nor
    // in a new one opened on the same path.
    EXPECT_EQ(store.language(), Language::En);
    EXPECT_TRUE(store.snapshot().allow_local_ports.empty());
    EXPECT_EQ(slurp(dir / "settings.json"), before);
    EXPECT_EQ(SettingsStore(dir / "settings.json").language(), Language::En);
    // The full listing of the folder also catches a partly written temporary file, whatever its
    // name.
    EXPECT_EQ(*os::folder_names(dir.path(), false), std::vector<std::string>{"settings.json"});
}

// Three threads change different settings of one store, and each set writes the whole record. A
// lost update would leave a wrong final value in memory, and writes landing out of order would
// leave an older record on disk.
TEST(SettingsStore, RacingWritersLeaveTheFinalRecordOnDisk) {
    testing::TempDir dir;
    SettingsStore store(dir / "settings.json");
    auto flip = [&](SettingKey key, int rounds) {
        // Even rounds set true and odd rounds false. With 201 rounds the last is 200, so that
        // setting ends true; with 200 rounds the last is 199, so the other ends false.
        for (int i = 0; i < rounds; ++i) ASSERT_TRUE(store.set(key, i % 2 == 0));
    };
    std::thread a(flip, SettingKey::EnhancedProtection, 201);
    std::thread b(flip, SettingKey::TrayColorIcons, 200);
    std::thread c([&] {
        for (int i = 0; i < 200; ++i) {
            // The ports cycle through 1, 2 and 3, which the store itself accepts; the lower limit
            // of 1024 is applied by the settings.set command.
            ASSERT_TRUE(store.set(SettingKey::AllowLocalPorts, json::array({1 + i % 3})));
        }
    });
    // All writers must have ended before the snapshot, or the file could change between reading
    // memory and reading disk.
    a.join();
    b.join();
    c.join();
    const Settings final = store.snapshot();
    EXPECT_TRUE(final.enhanced_protection);
    EXPECT_FALSE(final.tray_color_icons);
    // Compares the file with the text of the final record byte for byte; the next line then checks
    // that loading it gives the same record back.
    EXPECT_EQ(slurp(dir / "settings.json"), final.to_file_text());
    EXPECT_EQ(SettingsStore(dir / "settings.json").snapshot(), final);
}

}  // namespace
}  // namespace vorlo
