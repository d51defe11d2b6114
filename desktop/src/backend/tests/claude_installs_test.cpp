#include "backend/claude_installs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::health {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

void script(const fs::path& path, const std::string& body) {
    spit(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A codesign stand-in that logs its first argument, names `team` (none when
// empty) and answers the strict check with `verify_status`.
fs::path codesign_standin(const fs::path& dir, const std::string& team, int verify_status,
                          const std::string& name = "codesign") {
    auto path = dir / name;
    auto log = dir / (name + ".log");
    std::string team_line = team.empty() ? "" : "echo 'TeamIdentifier=" + team + "' >&2; ";
    script(path, "echo \"$1\" >> '" + log.string() + "'\n"
                 "case \"$1\" in\n"
                 "  -dv) echo \"Executable=$3\" >&2; " + team_line + "exit 1;;\n"
                 "  --verify) exit " + std::to_string(verify_status) + ";;\n"
                 "esac\nexit 2\n");
    return path;
}

struct Want {
    EntryKind kind;
    std::string rel;  // under the home
    std::optional<std::string> version;
    bool extension;
    SignatureCheck signature;
};

// Only what lies in the test home: the fixed system places are read as they
// are on this machine.
std::vector<ClaudeInstall> in_home(const std::vector<ClaudeInstall>& all, const fs::path& home) {
    std::vector<ClaudeInstall> out;
    for (const auto& r : all) {
        if (r.path.starts_with(home.string() + "/")) out.push_back(r);
    }
    return out;
}

void expect_list(const std::vector<ClaudeInstall>& got, const fs::path& home, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& w = want[i];
        EXPECT_EQ(got[i].kind, w.kind) << i;
        EXPECT_EQ(got[i].path, (home / w.rel).string()) << i;
        EXPECT_EQ(got[i].version, w.version) << i;
        EXPECT_EQ(got[i].extension_id, w.extension ? std::optional<std::string>("Anthropic.claude-code") : std::nullopt)
            << i;
        EXPECT_EQ(got[i].signature, w.signature) << i;
        EXPECT_FALSE(got[i].fenced) << i;
    }
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& h = home_.path();
        script(h / ".local/share/claude/versions/2.0.14", "echo never run\n");
        script(h / ".local/share/claude/versions/2.0.13", "");
        fs::create_directories(h / ".local/bin");
        fs::create_symlink(h / ".local/share/claude/versions/2.0.14", h / ".local/bin/claude");
        fs::create_directories(h / ".local/share/claude/versions/notes");  // a folder: skipped

        fs::create_directories(h / ".npm-global/lib/node_modules/@anthropic-ai/claude-code");  // no package.json
        spit(h / "prefix/lib/node_modules/@anthropic-ai/claude-code/package.json", R"({"name":"x","version":"2.0.10"})");
        spit(h / ".nvm/versions/node/v20.1.0/lib/node_modules/@anthropic-ai/claude-code/package.json",
             R"({"version":"1.0.5"})");
        spit(h / ".nvm/versions/node/v18.0.0/lib/node_modules/other/package.json", "{}");

        script(h / "Applications/Claude.app/Contents/MacOS/Claude", "");
        fs::create_directories(h / "Applications/Other.app/Contents/MacOS");

        script(h / ".vscode/extensions/Anthropic.Claude-Code-2.0.14-darwin-arm64/resources/native-binaries/darwin-x64/claude", "");
        spit(h / ".cursor/extensions/anthropic.claude-code-2/package.json", R"({"version":"2.0.9"})");
        spit(h / ".windsurf/extensions/anthropic.claude-code-3.0.0", "a file, not an extension");
        fs::create_directories(h / ".windsurf/extensions/anthropic.claude-cod");  // too short
        npm_prefix_.set((h / "prefix").string());
    }

    std::vector<Want> want(SignatureCheck checked) const {
        using S = SignatureCheck;
        return {
            {EntryKind::Native, ".local/bin/claude", "2.0.14", false, checked},
            {EntryKind::Native, ".local/share/claude/versions/2.0.13", "2.0.13", false, checked},
            {EntryKind::Npm, ".npm-global/lib/node_modules/@anthropic-ai/claude-code", std::nullopt, false, S::Unknown},
            {EntryKind::Npm, "prefix/lib/node_modules/@anthropic-ai/claude-code", "2.0.10", false, S::Unknown},
            {EntryKind::Npm, ".nvm/versions/node/v20.1.0/lib/node_modules/@anthropic-ai/claude-code", "1.0.5", false,
             S::Unknown},
            {EntryKind::Desktop, "Applications/Claude.app", std::nullopt, false, checked},
            {EntryKind::Vscode, ".vscode/extensions/Anthropic.Claude-Code-2.0.14-darwin-arm64", "2.0.14", true, checked},
            {EntryKind::Cursor, ".cursor/extensions/anthropic.claude-code-2", "2.0.9", true, S::Unknown},  // no binary
        };
    }

    testing::TempDir home_;
    testing::TempDir tools_dir_;
    testing::ScopedEnv npm_prefix_{"NPM_CONFIG_PREFIX"};
};

TEST_F(Discovery, QuickRunFindsEveryCopyAndRunsNoSignatureTool) {
    InstallTools tools{codesign_standin(tools_dir_.path(), std::string(kAnthropicTeam), 0), tools_dir_ / "no-defaults"};
    auto got = in_home(discover_claude_installs(home_.path(), false, tools), home_.path());
    expect_list(got, home_.path(), want(SignatureCheck::Unknown));
    EXPECT_FALSE(fs::exists(tools_dir_ / "codesign.log"));
}

TEST_F(Discovery, FullRunChecksSignaturesAndReadsTheAppVersion) {
    script(tools_dir_ / "defaults", "[ \"$1 $3\" = 'read CFBundleShortVersionString' ] && echo ' 1.2.3 ' || exit 1\n");
    InstallTools tools{codesign_standin(tools_dir_.path(), std::string(kAnthropicTeam), 0), tools_dir_ / "defaults"};
    auto got = in_home(discover_claude_installs(home_.path(), true, tools), home_.path());
    auto w = want(SignatureCheck::Trusted);
    w[5].version = "1.2.3";
    expect_list(got, home_.path(), w);
}

TEST(DiscoveryNative, VersionFromTheProgramWhenThePathHasNone) {
    testing::TempDir home;
    script(home / "tools/claude-bin", "echo 'Claude 2.1.0, build 7'\n");
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(home / "tools/claude-bin", home / ".local/bin/claude");
    script(home / ".local/share/claude/versions/latest", "");  // a name without a digit: no version
    auto got = in_home(discover_claude_installs(home.path(), false), home.path());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, (home / ".local/bin/claude").string());
    EXPECT_EQ(got[0].version, "2.1.0");
    EXPECT_EQ(got[1].path, (home / ".local/share/claude/versions/latest").string());
    EXPECT_EQ(got[1].version, std::nullopt);
}

TEST(CodesignInfo, TeamThenStrictCheck) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string team;
        int verify;
        SignatureCheck want;
        const char* log;  // the calls made
    };
    const Case cases[] = {
        {"ours", std::string(kAnthropicTeam), 0, SignatureCheck::Trusted, "-dv\n--verify\n"},
        {"ours-failing", std::string(kAnthropicTeam), 1, SignatureCheck::Untrusted, "-dv\n--verify\n"},
        {"other-team", "ABCDEFGHIJ", 0, SignatureCheck::Untrusted, "-dv\n"},
        {"unsigned", "", 0, SignatureCheck::Untrusted, "-dv\n"},
    };
    for (const auto& c : cases) {
        InstallTools tools{codesign_standin(dir.path(), c.team, c.verify, c.name)};
        EXPECT_EQ(codesign_info(dir / "target", tools), c.want) << c.name;
        EXPECT_EQ(slurp(dir / (std::string(c.name) + ".log")), c.log) << c.name;
    }
    EXPECT_EQ(codesign_info(dir / "target", InstallTools{dir / "missing"}), SignatureCheck::Unknown);
    script(dir / "hanging", "exec sleep 60\n");
    EXPECT_EQ(codesign_info(dir / "target", InstallTools{dir / "hanging"}), SignatureCheck::Unknown);
}

TEST(PackageJsonVersion, OnlyAStringVersionOfAnObject) {
    testing::TempDir dir;
    struct Case {
        const char* text;  // nullptr: no file
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"version":"2.0.1","name":"x"})", "2.0.1"},
        {R"({"version":2})", std::nullopt},
        {R"(["version"])", std::nullopt},
        {"not json", std::nullopt},
        {R"({"version":"1"} trailing)", std::nullopt},
        {nullptr, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto folder = dir / std::to_string(i++);
        fs::create_directories(folder);
        if (c.text) spit(folder / "package.json", c.text);
        EXPECT_EQ(package_json_version(folder), c.want) << (c.text ? c.text : "(none)");
    }    for (auto what : testing::kPlanted) {
        testing::plant(dir / "planted" / "package.json", what);
        EXPECT_EQ(package_json_version(dir / "planted"), std::nullopt) << testing::planted_name(what);
    }
}

TEST(VersionWord, FirstDottedWordStartingWithADigit) {
    struct Case {
        const char* out;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"Claude 2.1.0, build 7", "2.1.0"},
        {"2.0.14 (Claude Code)\n", "2.0.14"},
        {"v2.0.1 3 4.5-beta", "4.5"},
        {"build 7\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(version_word(c.out), c.want) << c.out;
}

TEST(ClaudeInstallRecord, WrittenFormAndCoreRecord) {
    ClaudeInstall r{EntryKind::Vscode, "/h/.vscode/extensions/x", "2.0.14", "Anthropic.claude-code",
                    SignatureCheck::Unknown, std::nullopt};
    EXPECT_EQ(r.to_value().dump(),
              R"({"extension_id":"Anthropic.claude-code","fenced":null,"kind":"vscode",)"
              R"("path":"/h/.vscode/extensions/x","signature":"unknown","version":"2.0.14"})");
    struct Case {
        SignatureCheck sig;
        bool unverified;
    };
    for (auto c : {Case{SignatureCheck::Trusted, false}, Case{SignatureCheck::Unknown, false},
                   Case{SignatureCheck::Untrusted, true}}) {
        r.signature = c.sig;
        auto o = r.to_observation();
        EXPECT_EQ(o.unverified, c.unverified) << wire::name_of(c.sig);
        EXPECT_EQ(o.kind, EntryKind::Vscode);
        EXPECT_EQ(o.path, r.path);
        EXPECT_EQ(o.version, r.version);
        EXPECT_EQ(o.extension_id, r.extension_id);
        EXPECT_FALSE(o.isolated);
    }
}

}  // namespace
}  // namespace vorlo::health
