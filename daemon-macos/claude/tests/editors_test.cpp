// The editors' wrapper setting: the line edit, apply and removal on a
// temporary fixture root.
#include <gtest/gtest.h>

#include "daemon-macos/claude/editors.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const std::string kW = "/usr/local/libexec/brenmoor/main/dormit";
const std::string kWrapperKey = "claudeCode.claudeProcessWrapper";
const std::string kEntry = "  \"" + kWrapperKey + "\": \"" + kW + "\"";
const std::string kSupport = "/Users/alice/Library/Application Support/";
const std::string kList = "/Library/Application Support/Brenmoor/main/vscode-wrapper.files";


std::string settings_of(const std::string& editor) { return kSupport + editor + "/User/settings.json"; }

struct EditorRoot : FixtureRoot {
    void editor(const std::string& name) const { fs::create_directories(disk(kSupport + name)); }
};

}  // namespace

TEST(EditorLines, KeyLineValue) {
    struct Case {
        std::string line;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"\"k\": \"v\"", "v"},
        {"    \"k\"  :  \"v\",", "v"},
        {"\t\"k\":\"\"", ""},
        {"\xC2\xA0\"k\"\xE2\x80\x83:\xE3\x80\x80\"v\"", "v"},  // Unicode white space around
        {"\"k\": \"a\\\"b\"", "a\\"},                           // escapes are not read
        {"\"k\": null", std::nullopt},
        {"\"k\": 1", std::nullopt},
        {"\"k\": \"open", std::nullopt},
        {"\"x\": 1, \"k\": \"v\"", std::nullopt},
        {"\"kk\": \"v\"", std::nullopt},
        {"k: \"v\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vscode::key_line_value(c.line, "k"), c.value) << c.line;
}

TEST(EditorLines, NextIsClose) {
    struct Case {
        std::string text, line;
        bool close;
    };
    const Case cases[] = {
        {"{\n}\n", "{", true},
        {"{\n  \n\t\n  }", "{", true},
        {"{\n  \"a\": 1\n}", "{", false},
        {"{", "{", false},
        {"x\n{\n}", "y", false},
        {"{\n\"a\"\n{\n}", "{", false},  // the first equal line counts
    };
    for (const auto& c : cases) EXPECT_EQ(vscode::next_is_close(c.text, c.line), c.close) << c.text;
}

TEST(EditorLines, ValueIsOurs) {
    const Layout l = main_layout();
    const std::string id32(32, 'a');
    struct Case {
        std::string value;
        bool ours;
    };
    const Case cases[] = {
        {kW, true},
        {"/usr/local/libexec/brenmoor/old/dormit", true},
        {"/usr/local/libexec/brenmoor/" + id32 + "/dormit", true},
        {"/usr/local/libexec/brenmoor/" + id32 + "a/dormit", false},
        {"/usr/local/libexec/brenmoor//dormit", false},
        {"/usr/local/libexec/brenmoor/-a/dormit", false},
        {"/usr/local/libexec/brenmoor/Main/dormit", false},
        {"/usr/local/libexec/brenmoor/a/b/dormit", false},
        {"/usr/local/libexec/brenmoor/main/sarkel", false},
        {"/usr/local/libexec/brenmoor/dormit", false},
        {"/Users/alice/Library/Application Support/Kellowmere/US1-Mac-VL-20261030-01/bin/claude-vscode", true},
        {"/Users/alice/Library/Application Support/Kellowmere/US0-Mac-VL-20261030-01/bin/claude-vscode", false},
        {"/Users/bob/Library/Application Support/Kellowmere/US1-Mac-VL-20261030-01/bin/claude-vscode", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vscode::value_is_ours(l, c.value), c.ours) << c.value;
}

TEST(EditorApply, WorkedExamples) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // nothing: no settings file
        std::string after;                   // the file afterwards
        vscode::Apply outcome;
    };
    using A = vscode::Apply;
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "{\n" + kEntry + "\n}\n", A::Written},
        {"empty object", "{}", "{\n" + kEntry + "\n}\n", A::Written},
        {"brace line with entries", "{\n    \"editor.fontSize\": 14,\n    \"files.autoSave\": \"off\"\n}\n",
         "{\n" + kEntry + ",\n    \"editor.fontSize\": 14,\n    \"files.autoSave\": \"off\"\n}\n", A::Written},
        {"one-line object", "{ \"editor.fontSize\": 14 }", "{\n" + kEntry + ",\n \"editor.fontSize\": 14 }\n",
         A::Written},
        {"blank lines before the close", "{\n\n  \n}", "{\n" + kEntry + "\n\n  \n}\n", A::Written},
        {"white space before the brace", "\n  {}", "\n  {\n" + kEntry + "\n}\n", A::Written},
        {"another install's wrapper", "{\n    \"" + kWrapperKey + "\": \"/usr/local/libexec/brenmoor/old/dormit\",\n  \"a\": 1\n}\n",
         "{\n" + kEntry + ",\n  \"a\": 1\n}\n", A::Written},
        {"earlier product's wrapper",
         "{\n\"" + kWrapperKey + "\": \"/Users/alice/Library/Application Support/Kellowmere/US1-VL-20261030-01/bin/claude-vscode\"\n}",
         "{\n" + kEntry + "\n}\n", A::Written},
        {"foreign value", "{\n  \"" + kWrapperKey + "\": \"/opt/wrap\",\n}\n", "{\n  \"" + kWrapperKey + "\": \"/opt/wrap\",\n}\n",
         A::Conflict},
        {"null is no key line", "{\n  \"" + kWrapperKey + "\": null\n}\n",
         "{\n" + kEntry + ",\n  \"" + kWrapperKey + "\": null\n}\n", A::Written},
        {"crlf ends", "{\r\n  \"a\": 1\r\n}\r\n", "{\n" + kEntry + ",\n  \"a\": 1\n}\n", A::Written},
        {"already set", "{\r\n" + kEntry + "\r\n}", "{\r\n" + kEntry + "\r\n}", A::AlreadySet},
        {"comment first", "// mine\n{}\n", "// mine\n{}\n", A::Conflict},
        {"blank file", "  \n\t", "  \n\t", A::Conflict},
        {"empty file", "", "", A::Conflict},
        {"not utf-8", "{\"a\": \"\xff\"}", "{\"a\": \"\xff\"}", A::Conflict},
    };
    for (const auto& c : cases) {
        EditorRoot r;
        r.editor("Cursor");
        const std::string file = settings_of("Cursor");
        if (c.before) spit(r.disk(file), *c.before);
        auto out = vscode::apply_all(r.sys, r.layout);
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
        EXPECT_EQ(*out, (std::vector<vscode::Applied>{{file, c.outcome}})) << c.name;
        EXPECT_EQ(slurp(r.disk(file)), c.after) << c.name;
        const bool listed = c.outcome == A::Written || c.outcome == A::AlreadySet;
        EXPECT_EQ(slurp(r.disk(kList)), listed ? file + "\n" : "") << c.name;
        if (c.outcome == A::Written) {
            EXPECT_EQ(mode_of(r.disk(file)), 0644u) << c.name;
            EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), file), "alice:staff") << c.name;
            EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), kList), "root:wheel") << c.name;
            EXPECT_EQ(mode_of(r.disk(kList)), 0600u) << c.name;
        }
    }
}

TEST(EditorApply, EditorsInOrderStepAndSecondRun) {
    EditorRoot r;
    for (auto e : {"Windsurf", "Code", "Cursor", "VSCodium", "Code - Insiders"}) r.editor(e);
    spit(r.disk(settings_of("Cursor")), "{\n\"" + kWrapperKey + "\": \"/opt/other\"}\n");
    fs::create_directories(r.disk(kSupport + "VSCodium/User"));
    fs::create_symlink(r.t / "nowhere", r.disk(settings_of("VSCodium")));
    spit(r.disk("/Users/alice/Library/Application Support/Zed/User/settings.json"), "{}");

    using A = vscode::Apply;
    auto out = vscode::apply_all(r.sys, r.layout);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(*out, (std::vector<vscode::Applied>{{settings_of("Code"), A::Written},
                                                   {settings_of("Code - Insiders"), A::Written},
                                                   {settings_of("VSCodium"), A::NotAFile},
                                                   {settings_of("Cursor"), A::Conflict},
                                                   {settings_of("Windsurf"), A::Written}}));
    const std::string list = settings_of("Code") + "\n" + settings_of("Code - Insiders") + "\n" +
                             settings_of("Windsurf") + "\n";
    EXPECT_EQ(slurp(r.disk(kList)), list);
    EXPECT_EQ(r.sys.take_steps(), std::vector<std::string>{"editor settings: " + kWrapperKey +
                                                           " applied to 3 file(s), 1 left alone (another value)"});
    EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), kSupport + "Code/User"), "alice:staff");
    EXPECT_EQ(mode_of(r.disk(kSupport + "Code/User")), 0755u);
    EXPECT_TRUE(fs::is_symlink(r.disk(settings_of("VSCodium"))));

    // A second run: nothing rewritten, the list written again unchanged, the
    // step only for the conflict that remains.
    fs::remove_all(r.disk(kSupport + "Cursor"));
    const auto before = fs::last_write_time(r.disk(settings_of("Code")));
    auto again = vscode::apply_all(r.sys, r.layout);
    ASSERT_TRUE(again.ok());
    for (const auto& a : *again) {
        EXPECT_EQ(a.outcome, a.path == settings_of("VSCodium") ? A::NotAFile : A::AlreadySet) << a.path;
    }
    EXPECT_EQ(fs::last_write_time(r.disk(settings_of("Code"))), before);
    EXPECT_EQ(slurp(r.disk(kList)), list);
    EXPECT_TRUE(r.sys.steps().empty());
}

TEST(EditorApply, NoEditorsNoListNoStep) {
    EditorRoot r;
    auto out = vscode::apply_all(r.sys, r.layout);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
    EXPECT_FALSE(fs::exists(r.disk(kList)));
    EXPECT_TRUE(r.sys.steps().empty());
}

TEST(EditorApply, ListedFilesAreKeptAcrossRuns) {
    EditorRoot r;
    spit(r.disk(kList), "/old/settings.json\n\n");
    r.editor("Code");
    ASSERT_TRUE(vscode::apply_all(r.sys, r.layout).ok());
    EXPECT_EQ(slurp(r.disk(kList)), "/old/settings.json\n\n" + settings_of("Code") + "\n");
}

TEST(EditorApply, LinkedUserFolderIsRefused) {
    EditorRoot r;
    r.editor("Code");
    fs::create_directories(r.t / "elsewhere");
    fs::create_directory_symlink(r.t / "elsewhere", r.disk(kSupport + "Code/User"));
    auto out = vscode::apply_all(r.sys, r.layout);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, "PATH_UNSAFE_SYMLINK");
    EXPECT_TRUE(fs::is_empty(r.t / "elsewhere"));
    EXPECT_FALSE(fs::exists(r.disk(kList)));
}

TEST(EditorRemove, RemoveText) {
    struct Case {
        std::string name, before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"worked example", "{\n    \"editor.fontSize\": 14,\n" + kEntry + "\n}\n", "{\n    \"editor.fontSize\": 14\n}\n"},
        {"created from nothing", "{\n" + kEntry + "\n}\n", "{\n}\n"},
        {"every line with W", "{\n" + kEntry + ",\n  \"a\": 1,\n    \"" + kWrapperKey + "\":\"" + kW + "\"\n}",
         "{\n  \"a\": 1\n}\n"},
        {"first entry of several", "{\r\n" + kEntry + ",\r\n  \"a\": 1\r\n}\r\n", "{\n  \"a\": 1\n}\n"},
        {"commas and blanks mended", "{\n  \"a\": 1 ,, \t\n\n" + kEntry + "\n  }\n", "{\n  \"a\": 1 \n\n  }\n"},
        {"another install stays", "{\n  \"" + kWrapperKey + "\": \"/usr/local/libexec/brenmoor/old/dormit\"\n}", std::nullopt},
        {"nothing to remove", "{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vscode::remove_text(c.before, kWrapperKey, kW), c.after) << c.name;
}

TEST(EditorRemove, RemoveAllLeavesCreatedFilesAsEmptyObjects) {
    EditorRoot r;
    r.editor("Code");
    r.editor("Cursor");
    spit(r.disk(settings_of("Cursor")), "{\n  \"a\": 1\n}\n");
    ASSERT_TRUE(vscode::apply_all(r.sys, r.layout).ok());
    // A listed file that went away meanwhile is passed over.
    spit(r.disk(kList), slurp(r.disk(kList)) + "/Users/alice/gone/settings.json\n");
    r.sys.take_steps();

    ASSERT_TRUE(vscode::remove_all(r.sys, r.layout).ok());
    EXPECT_EQ(slurp(r.disk(settings_of("Code"))), "{\n}\n");
    EXPECT_EQ(slurp(r.disk(settings_of("Cursor"))), "{\n  \"a\": 1\n}\n");
    EXPECT_EQ(mode_of(r.disk(settings_of("Code"))), 0644u);
    EXPECT_FALSE(fs::exists(r.disk(kList)));
    EXPECT_TRUE(r.sys.steps().empty());
    ASSERT_TRUE(vscode::remove_all(r.sys, r.layout).ok());  // no list at all
}
