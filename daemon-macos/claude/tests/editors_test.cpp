// The editors' wrapper setting: the line edit, apply and removal on a
// temporary fixture root.
#include <gtest/gtest.h>

#include "base/jsonc.hpp"
#include "daemon-macos/claude/editors.hpp"
#include "sys_test_util.hpp"
#include "testing/claude_files.hpp"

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

// What the editor takes for the wrapper key, reading the text as it does:
// the dotted key and a "claudeCode" object resolved as its settings tree does.
std::string editor_sees(const std::string& text) {
    const auto top = jsonc::read(text);
    if (!top || top->kind != jsonc::Kind::Object) return "<not a jsonc object>";
    const auto s = jsonc::setting(*top, kWrapperKey);
    if (s.state == jsonc::Setting::State::Absent) return "<absent>";
    if (s.state == jsonc::Setting::State::Value && s.value->kind == jsonc::Kind::String) return s.value->text;
    return "<not a string>";
}

// The shapes real settings files have, through install and uninstall: the
// bytes after each, and the value the editor then reads.
TEST(EditorApply, RealShapesThroughInstallAndUninstall) {
    using A = vscode::Apply;
    const std::string k = "\"" + kWrapperKey + "\"";
    const std::string w = "\"" + kW + "\"";
    const std::string old = "\"/usr/local/libexec/brenmoor/old/dormit\"";
    const std::string g = "\"claudeProcessWrapper\"";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::optional<std::string> before;  // nothing: no settings file
        std::string installed;              // the file after install
        A outcome;
        std::optional<std::string> removed;  // the file after uninstall; nothing: as before
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "{\n" + kEntry + "\n}\n", A::Written, "{\n}\n"},
        {"empty file", "", "{\n" + kEntry + "\n}\n", A::Written, "{\n}\n"},
        {"only a comment", "// nothing yet", "// nothing yet\n{\n" + kEntry + "\n}\n", A::Written,
         "// nothing yet\n{\n}\n"},
        {"empty object", "{}", "{\n" + kEntry + "}", A::Written},
        {"brace line with entries", "{\n    \"editor.fontSize\": 14,\n    \"files.autoSave\": \"off\"\n}\n",
         "{\n" + kEntry + ",\n    \"editor.fontSize\": 14,\n    \"files.autoSave\": \"off\"\n}\n", A::Written},
        {"one-line object", "{ \"editor.fontSize\": 14 }", "{\n" + kEntry + ", \"editor.fontSize\": 14 }", A::Written},
        {"the old default file's comment first",
         "// Place your settings in this file to overwrite the default settings\n{\n  \"editor.fontSize\": 14\n}",
         "// Place your settings in this file to overwrite the default settings\n{\n" + kEntry +
             ",\n  \"editor.fontSize\": 14\n}",
         A::Written},
        {"a modeline and a brace in a comment first", "/* vim: set ft=jsonc: { */\n{\n\t\"a\": true,\n}\n",
         "/* vim: set ft=jsonc: { */\n{\n" + kEntry + ",\n\t\"a\": true,\n}\n", A::Written},
        {"byte-order mark", bom + "{\n  \"a\": 1\n}\n", bom + "{\n" + kEntry + ",\n  \"a\": 1\n}\n", A::Written},
        {"crlf", "{\r\n  \"a\": 1\r\n}\r\n", "{\r\n" + kEntry + ",\r\n  \"a\": 1\r\n}\r\n", A::Written},
        {"first line lf, the rest crlf", "{\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n",
         "{\n" + kEntry + ",\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n", A::Written},
        {"a comment line lf, the brace line crlf", "// x\n{\r\n  \"a\": 1\r\n}\r\n",
         "// x\n{\r\n" + kEntry + ",\r\n  \"a\": 1\r\n}\r\n", A::Written},
        {"a lone cr", "{\r}", "{\r" + kEntry + "\r}", A::Written},
        {"lone crs and a line comment a cr ends", "{ \r  // c\r  \"a\": 1\r}\r",
         "{ \r" + kEntry + ",\r  // c\r  \"a\": 1\r}\r", A::Written},
        {"a lone surrogate and a number past a double", "{\n  \"s\": \"\\ud800\",\n  \"n\": 1e999\n}\n",
         "{\n" + kEntry + ",\n  \"s\": \"\\ud800\",\n  \"n\": 1e999\n}\n", A::Written},
        {"the user's trailing commas", "{\n  \"a\": 1,\n  \"b\": [1, 2,],\n}\n",
         "{\n" + kEntry + ",\n  \"a\": 1,\n  \"b\": [1, 2,],\n}\n", A::Written},
        {"comment after the brace", "{ // mine\n  \"a\": 1\n}\n", "{\n" + kEntry + ", // mine\n  \"a\": 1\n}\n",
         A::Written},
        {"comment before the close only", "{\n  // nothing\n}\n", "{\n" + kEntry + "\n  // nothing\n}\n", A::Written},
        {"key in a line comment", "{\n  // " + k + ": \"/opt/wrap\",\n  // " + k + ": " + w + "\n  \"a\": 1\n}\n",
         "{\n" + kEntry + ",\n  // " + k + ": \"/opt/wrap\",\n  // " + k + ": " + w + "\n  \"a\": 1\n}\n", A::Written},
        {"key in a block comment", "{\n  /* " + k + ": " + w + " */\n  \"a\": 1\n}\n",
         "{\n" + kEntry + ",\n  /* " + k + ": " + w + " */\n  \"a\": 1\n}\n", A::Written},
        {"key inside another setting", "{\n  \"[json]\": { " + k + ": \"/opt/wrap\" }\n}\n",
         "{\n" + kEntry + ",\n  \"[json]\": { " + k + ": \"/opt/wrap\" }\n}\n", A::Written},
        {"another install's wrapper", "{\n    " + k + ": " + old + ",\n  \"a\": 1\n}\n",
         "{\n    " + k + ": " + w + ",\n  \"a\": 1\n}\n", A::Written, "{\n  \"a\": 1\n}\n"},
        {"earlier product's wrapper",
         "{\n" + k + ": \"/Users/alice/Library/Application Support/Kellowmere/US1-VL-20261030-01/bin/claude-vscode\"\n}",
         "{\n" + k + ": " + w + "\n}", A::Written, "{\n}"},
        {"key and value over two lines", "{\n  \"a\": 1,\n  " + k + ":\n    " + old + "\n}\n",
         "{\n  \"a\": 1,\n  " + k + ":\n    " + w + "\n}\n", A::Written, "{\n  \"a\": 1,\n}\n"},
        {"ours over two lines already", "{\n  " + k + ":\r\n    " + w + ",\n  \"a\": 1\n}\n",
         "{\n  " + k + ":\r\n    " + w + ",\n  \"a\": 1\n}\n", A::AlreadySet, "{\n  \"a\": 1\n}\n"},
        {"already set", "{\r\n" + kEntry + "\r\n}", "{\r\n" + kEntry + "\r\n}", A::AlreadySet, "{\r\n}"},
        {"a comment between another install's value and its comma", "{" + k + ":" + old + " /*c*/ , \"a\":1}",
         "{" + k + ":" + w + " /*c*/ , \"a\":1}", A::Written, "{/*c*/ \"a\":1}"},
        {"ours overridden by the user's null later", "{\n" + kEntry + ",\n  \"a\": 1,\n  " + k + ": null\n}\n",
         "{\n" + kEntry + ",\n  \"a\": 1,\n  " + k + ": null\n}\n", A::Conflict},
        {"the user's wrapper later", "{\n  \"a\": 1,\n  " + k + ": \"/opt/wrap\"\n}\n",
         "{\n  \"a\": 1,\n  " + k + ": \"/opt/wrap\"\n}\n", A::Conflict},
        {"the user's null over two lines", "{\n  " + k + ":\n    null\n}\n", "{\n  " + k + ":\n    null\n}\n",
         A::Conflict},
        {"a foreign value earlier, another install's last", "{\n  " + k + ": \"/opt/wrap\",\n  " + k + ": " + old + "\n}\n",
         "{\n  " + k + ": \"/opt/wrap\",\n  " + k + ": " + w + "\n}\n", A::Written,
         "{\n  " + k + ": \"/opt/wrap\",\n}\n"},
        // The object form, which the editor's settings tree merges with the
        // dotted key: a "claudeCode" key replaces what a dotted key before it
        // set, a dotted key after it sets one member inside it.
        {"an object without the wrapper", "{\n  \"claudeCode\": {\n    \"useTerminal\": true\n  }\n}\n",
         "{\n  \"claudeCode\": {\n    " + g + ": " + w + ",\n    \"useTerminal\": true\n  }\n}\n", A::Written},
        {"an object on one line", bom + "{\"claudeCode\": {\"useTerminal\": true}, \"a\": 1}",
         bom + "{\"claudeCode\": {\n  " + g + ": " + w + ",\"useTerminal\": true}, \"a\": 1}", A::Written},
        {"an empty object", "{\r\n  \"claudeCode\": {}\r\n}\r\n",
         "{\r\n  \"claudeCode\": {\r\n    " + g + ": " + w + "}\r\n}\r\n", A::Written},
        {"an object after ours, as the earlier edit left it",
         "{\n" + kEntry + ",\n  \"claudeCode\": {\n    \"useTerminal\": true\n  }\n}\n",
         "{\n" + kEntry + ",\n  \"claudeCode\": {\n    " + g + ": " + w + ",\n    \"useTerminal\": true\n  }\n}\n",
         A::Written, "{\n  \"claudeCode\": {\n    \"useTerminal\": true\n  }\n}\n"},
        {"an object before ours", "{\n  \"claudeCode\": {\"useTerminal\": true},\n" + kEntry + "\n}\n",
         "{\n  \"claudeCode\": {\"useTerminal\": true},\n" + kEntry + "\n}\n", A::AlreadySet,
         "{\n  \"claudeCode\": {\"useTerminal\": true},\n}\n"},
        {"the user's wrapper in the object", "{\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"}\n}\n",
         "{\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"}\n}\n", A::Conflict},
        {"the user's wrapper in an object after ours",
         "{\n" + kEntry + ",\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"}\n}\n",
         "{\n" + kEntry + ",\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"}\n}\n", A::Conflict},
        {"the user's wrapper in an object before ours",
         "{\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"},\n" + kEntry + "\n}\n",
         "{\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"},\n" + kEntry + "\n}\n", A::AlreadySet,
         "{\n  \"claudeCode\": {" + g + ": \"/opt/other/wrapper\"},\n}\n"},
        {"the user's dotted wrapper hidden by an object after it",
         "{\n  " + k + ": \"/opt/wrap\",\n  \"claudeCode\": {\"useTerminal\": true}\n}\n",
         "{\n  " + k + ": \"/opt/wrap\",\n  \"claudeCode\": {\"useTerminal\": true}\n}\n", A::Conflict},
        {"another install's wrapper in the object", "{\"claudeCode\": {" + g + ": " + old + "}}",
         "{\"claudeCode\": {" + g + ": " + w + "}}", A::Written, "{\"claudeCode\": {}}"},
        // A top-level "__proto__" member is the object's prototype: its keys
        // follow the file's own, and the editor reads them.
        {"the user's wrapper in the prototype", "{\"__proto__\": {\"claudeCode\": {" + g + ": \"/opt/other\"}}}",
         "{\"__proto__\": {\"claudeCode\": {" + g + ": \"/opt/other\"}}}", A::Conflict},
        {"another install's wrapper in the prototype", "{\"__proto__\": {" + k + ": " + old + "}}",
         "{\"__proto__\": {" + k + ": " + w + "}}", A::Written, "{\"__proto__\": {}}"},
        {"a claudeCode that is no object", "{\n  \"claudeCode\": null\n}\n", "{\n  \"claudeCode\": null\n}\n",
         A::Conflict},
        {"a number", "{\"a\": 1, " + k + ": 1}", "{\"a\": 1, " + k + ": 1}", A::Conflict},
        {"not json at all", "not json at all", "not json at all", A::Conflict},
        {"an array", "[1, 2]", "[1, 2]", A::Conflict},
        {"unclosed object", "{\n  \"a\": 1\n", "{\n  \"a\": 1\n", A::Conflict},
        {"doubled comma", "{\"a\": 1,, \"b\": 2}", "{\"a\": 1,, \"b\": 2}", A::Conflict},
        {"unclosed comment", "{} /* ", "{} /* ", A::Conflict},
        {"single quotes", "{'a': 1}", "{'a': 1}", A::Conflict},
        {"blank file", "  \n\t", "  \n\t\n{\n" + kEntry + "\n}\n", A::Written, "  \n\t\n{\n}\n"},
        {"not utf-8", "{\"a\": \"\xff\"}", "{\"a\": \"\xff\"}", A::Conflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorRoot r;
        r.editor("Cursor");
        const std::string file = settings_of("Cursor");
        if (c.before) spit(r.disk(file), *c.before);
        auto out = vscode::apply_all(r.sys, r.layout);
        ASSERT_TRUE(out.ok()) << out.error().display();
        EXPECT_EQ(*out, (std::vector<vscode::Applied>{{file, c.outcome}}));
        const std::string installed = slurp(r.disk(file));
        EXPECT_EQ(installed, c.installed);
        const bool listed = c.outcome == A::Written || c.outcome == A::AlreadySet;
        EXPECT_EQ(slurp(r.disk(kList)), listed ? file + "\n" : "");
        if (listed) {
            EXPECT_EQ(editor_sees(installed), kW);
        }
        if (c.outcome == A::Written) {
            EXPECT_EQ(mode_of(r.disk(file)), 0644u);
            EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), file), "alice:staff");
            EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), kList), "root:wheel");
            EXPECT_EQ(mode_of(r.disk(kList)), 0600u);
        }

        ASSERT_TRUE(vscode::remove_all(r.sys, r.layout).ok());
        const std::string removed = slurp(r.disk(file));
        EXPECT_EQ(removed, c.removed ? *c.removed : c.before.value_or(""));
        EXPECT_NE(editor_sees(removed), kW);
        if (c.outcome == A::Conflict) {
            EXPECT_EQ(removed, installed);
        }
    }
}

// The file the app's check-up reads too (config_scan_test.cpp): read alike,
// the user's wrapper found and left alone.
TEST(EditorApply, ReadAsTheCheckUpReadsIt) {
    EXPECT_EQ(editor_sees(kEditorSettingsShapes), kEditorSettingsWrapper);
    EditorRoot r;
    r.editor("Code");
    spit(r.disk(settings_of("Code")), kEditorSettingsShapes);
    auto out = vscode::apply_all(r.sys, r.layout);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, (std::vector<vscode::Applied>{{settings_of("Code"), vscode::Apply::Conflict}}));
    EXPECT_EQ(slurp(r.disk(settings_of("Code"))), kEditorSettingsShapes);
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
    const std::string k = "\"" + kWrapperKey + "\"";
    const std::string w = "\"" + kW + "\"";
    struct Case {
        std::string name, before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"worked example: the comma before stays", "{\n    \"editor.fontSize\": 14,\n" + kEntry + "\n}\n",
         "{\n    \"editor.fontSize\": 14,\n}\n"},
        {"created from nothing", "{\n" + kEntry + "\n}\n", "{\n}\n"},
        {"every member with W", "{\n" + kEntry + ",\n  \"a\": 1,\n    " + k + ":" + w + "\n}",
         "{\n  \"a\": 1,\n}"},
        {"crlf kept", "{\r\n" + kEntry + ",\r\n  \"a\": 1\r\n}\r\n", "{\r\n  \"a\": 1\r\n}\r\n"},
        {"first on a shared line", "{ " + k + ": " + w + ",  \"a\": 1 }", "{ \"a\": 1 }"},
        {"last on a shared line", "{ \"a\": 1, " + k + ": " + w + " }", "{ \"a\": 1, }"},
        {"alone on one line", "{" + k + ":" + w + "}", "{}"},
        {"the run apply added, a comment after it", "{\n" + kEntry + ", // mine\n  \"a\": 1\n}", "{ // mine\n  \"a\": 1\n}"},
        {"a comment before its comma stays", "{\n  " + k + ": " + w + " /* c */,\n  \"a\": 1\n}",
         "{\n  /* c */\n  \"a\": 1\n}"},
        {"a comment on its line after the comma stays", "{\n  \"a\": 1,\n  " + k + ": " + w + ", // c\n  \"b\": 2\n}",
         "{\n  \"a\": 1,\n  // c\n  \"b\": 2\n}"},
        {"lone cr kept", "{\r" + kEntry + "\r}", "{\r}"},
        {"mixed line ends kept", "{\n  \"a\": 1,\r\n" + kEntry + "\r\n}\n", "{\n  \"a\": 1,\r\n}\n"},
        {"in the object form", "{\"claudeCode\": {\n    \"claudeProcessWrapper\": " + w + ",\"x\": 1}, \"claudeCode\": {\"claudeProcessWrapper\": " + w + "}}",
         "{\"claudeCode\": {\"x\": 1}, \"claudeCode\": {}}"},
        {"escapes read", "{\n  \"claudeCode\\u002eclaudeProcessWrapper\": \"" + std::string("\\/usr/local/libexec/brenmoor/main/dormit") + "\"\n}",
         "{\n}"},
        {"in comments and nested it stays", "{\n  // " + k + ": " + w + "\n  /* " + k + ": " + w + " */\n  \"x\": {" + k + ": " + w + "}\n}",
         std::nullopt},
        {"another install stays", "{\n  " + k + ": \"/usr/local/libexec/brenmoor/old/dormit\"\n}", std::nullopt},
        {"not jsonc", "{\n" + kEntry + ",,\n}", std::nullopt},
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
