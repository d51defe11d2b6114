/*
 * Checks small helpers that turn outside input into the daemon's own terms: a program path into
 * its kind and version, a request's arguments into a language, and an internal failure into an
 * error for the wire. Most run through tables of input and expected result. The kind comes from
 * the path text alone, while the version also needs the protected user's layout and, for the
 * desktop app, a file below the root.
 */
#include <gtest/gtest.h>

#include "core_test_util.hpp"

namespace vorlo {
namespace {

TEST(Entries, KindAndVersionOfAPath) {
    testing::CoreRig rig;
    const std::string bundle_plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><string>0.14.10</string></dict></plist>\n";
    // Only the bundle in /Applications gets a plist. The one in the user's own Applications folder
    // has none, so its row expects the Desktop kind without a version.
    testing::spit(rig.fs("/Applications/Claude.app/Contents/Info.plist"), bundle_plist);
    struct Case {
        std::string path;
        EntryKind kind;
        std::optional<std::string> version;
    };
    // A native version is the path part after "versions/", and a path ending there gives an empty
    // string, not nullopt. For an editor the version is the rest of the extension folder's name,
    // platform included, as in "2.0.14-darwin-arm64".
    const Case cases[] = {
        {"/Users/alice/.local/share/claude/versions/2.1.3/claude", EntryKind::Native, "2.1.3"},
        {"/Users/alice/.local/share/claude/versions/2.1.4", EntryKind::Native, "2.1.4"},
        {"/Users/alice/.local/share/claude/versions/", EntryKind::Native, ""},
        {"/Users/alice/.vscode/extensions/anthropic.claude-code-2.0.14-darwin-arm64/resources/claude",
         EntryKind::Vscode, "2.0.14-darwin-arm64"},
        {"/Users/alice/.vscode-server/extensions/anthropic.claude-code-2.0.1/claude", EntryKind::Vscode, "2.0.1"},
        {"/Users/alice/.cursor/extensions/anthropic.claude-code-1.9.0/claude", EntryKind::Cursor, "1.9.0"},
        {"/Users/alice/.windsurf/extensions/anthropic.claude-code-1.8.0/claude", EntryKind::Windsurf, "1.8.0"},
        {"/Applications/Claude.app/Contents/MacOS/Claude", EntryKind::Desktop, "0.14.10"},
        {"/Users/alice/Applications/Claude.app/Contents/MacOS/Claude", EntryKind::Desktop, std::nullopt},
        {"/usr/local/bin/claude", EntryKind::Native, std::nullopt},
        // Another user's versions folder is not the protected user's.
        {"/Users/bob/.local/share/claude/versions/2.1.3/claude", EntryKind::Native, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daemon::entry_kind(c.path), c.kind) << c.path;
        EXPECT_EQ(daemon::entry_version(rig.core->sys, rig.core->layout, c.path), c.version) << c.path;
    }
}

TEST(Entries, LanguageOfARequest) {
    struct Case {
        nlohmann::json args;
        Language fallback;
        Language want;
    };
    // The match is on exact tags, so "EN" falls back although "en" is taken. A number or null
    // under "lang" also falls back instead of failing the request.
    const Case cases[] = {
        {nlohmann::json::object(), Language::ZhCn, Language::ZhCn},
        {{{"lang", "en"}}, Language::ZhCn, Language::En},
        {{{"lang", "en-US"}}, Language::ZhCn, Language::En},
        {{{"lang", "zh-CN"}}, Language::En, Language::ZhCn},
        {{{"lang", "EN"}}, Language::ZhCn, Language::ZhCn},
        {{{"lang", "zh"}}, Language::ZhCn, Language::ZhCn},
        {{{"lang", 1}}, Language::ZhCn, Language::ZhCn},
        {{{"lang", nullptr}}, Language::En, Language::En},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::lang_of(c.args, c.fallback), c.want) << c.args.dump();
}

TEST(Entries, InternalFailureOnTheWire) {
    // The failure's own code has no counterpart on the wire here, so it survives only as the front
    // of the detail text.
    const RpcError e = daemon::internal(Fail("NOT_INSTALLED", "x"));
    EXPECT_EQ(e.code, ErrorCode::DaemonNotRunning);
    EXPECT_EQ(e.detail, "NOT_INSTALLED: x");
}

}  // namespace
}  // namespace vorlo
