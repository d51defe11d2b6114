/*
 * Checks the scan of shell start-up files from its text helpers upward: first the functions that
 * strip quotes and comments, split a key from its value and follow ini sections, then
 * shell_settings over a temporary home. The scan tests write files through a ScanFixture, let
 * shell_settings fill a ConfigFindings, and compare its rows with rows built by setting(). Whole
 * vectors are compared, so a wrong order, a wrong line number or an extra row fails a test just as
 * a wrong value does.
 */
#include "backend/shell_scan.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "scan_fixture.hpp"

namespace vorlo::health_scan {
namespace {

using test::Proxy;
using test::ScanFixture;
using test::setting;
using test::show;
using V = std::vector<std::string>;
constexpr auto Shell = SettingSource::ShellStartup;

// A closing quote ends the value, so 'x y' z loses its z. A quote that is never closed takes the
// rest of the text, less the blanks around it.
TEST(ShellValue, QuotesAndComments) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {R"( "http://a:1" # work)", "http://a:1"},
        {"'x y' z", "x y"},
        {"\"open", "open"},
        {"\" open ", "open"},
        {"plain # note", "plain"},
        {"a#b", "a#b"},  // only a blank before "#" starts a comment
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_value(c.in), c.want) << c.in;
}

// What follows the first word decides the split. In key = "v" it is the equals sign, which is
// dropped; in a b=c it is another word, so the value keeps its own "=".
TEST(KeyValue, Forms) {
    using KV = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view in;
        KV want;
    } cases[] = {
        {"proxy=http://p:1", KV{{"proxy", "http://p:1"}}},
        {"  key = \"v\" ", KV{{"key", "v"}}},
        {"registry \"https://r\"", KV{{"registry", "https://r"}}},
        {"-x http://p:2", KV{{"-x", "http://p:2"}}},
        {"a b=c", KV{{"a", "b=c"}}},  // a blank before "=": the first two words
        {"lonely", std::nullopt},
        {"# proxy=x", std::nullopt},
        {"; proxy=x", std::nullopt},
        {"[http]", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_value(c.in), c.want) << c.in;
}

TEST(IniEntries, SectionsFromHeaders) {
    auto got = ini_entries("top = 1\n[http \"https://x\"]\n\tproxy = http://p\n[ \"core\" ]\n# c\nname\n[source.crates-io]\nreplace-with = 'm'\n");
    std::vector<IniEntry> want = {
        {"", "top", "1", 1},
        {"http", "proxy", "http://p", 3},
        {"source.crates-io", "replace-with", "m", 8},
    };
    EXPECT_EQ(got, want);
}

TEST(ShellSettings, AssignmentsOfEveryShell) {
    ScanFixture fx;
    fx.write(".zshrc",
             "# export HTTP_PROXY=commented\n"
             "export HTTPS_PROXY=\"http://10.0.0.1:8080\" # work\n"
             "HTTP_PROXY=http://h:1; export Y=z\n"
             "export https_proxy=$HTTP_PROXY\n"
             "export ALL_PROXY=${HTTP_PROXY}\n"
             "no_proxy=localhost\n"
             "export A B=1\n"
             "export ANTHROPIC_API_KEY\n"
             "typeset -x ANTHROPIC_BASE_URL='https://api.example'\n"
             "export CLAUDE_CONFIG_DIR=$UNSET\n"
             "  export http_proxy=  \n");
    // The .zshrc above does set HTTP_PROXY, but a value is looked up only within its own file, so
    // the reference here stays literal.
    fx.write(".bashrc", "export https_proxy=$HTTP_PROXY\nsetenv ALL_PROXY socks5://s:1\nsetenv HTTP_PROXY\n");
    // Several words after the name are joined with a blank, giving "a b". The -g line has no
    // export flag and is left out.
    fx.write(".config/fish/config.fish", "set -gx ALL_PROXY a b\nset -g HTTP_PROXY a\nset --export HTTPS_PROXY 'q'\n");
    fx.write(".config/fish/conf.d/b.fish", "set -x ANTHROPIC_AUTH_TOKEN tok\n");
    // Written after b.fish yet expected before it: conf.d is taken in name order, not in order of
    // creation.
    fx.write(".config/fish/conf.d/a.fish", "set -x HTTP_PROXY http://a\n");
    fx.write(".config/fish/conf.d/c.fish.bak", "set -x HTTP_PROXY http://never\n");

    ConfigFindings f;
    shell_settings(fx.home, f);
    const auto zsh = fx.file(".zshrc"), bash = fx.file(".bashrc"), fish = fx.file(".config/fish/config.fish");
    V want = {
        setting("HTTPS_PROXY", zsh, "http://10.0.0.1:8080", 2, true, Proxy, Shell),
        setting("HTTP_PROXY", zsh, "http://h:1", 3, true, Proxy, Shell),
        setting("https_proxy", zsh, "http://h:1", 4, true, Proxy, Shell),
        setting("ALL_PROXY", zsh, "http://h:1", 5, true, Proxy, Shell),
        setting("ANTHROPIC_BASE_URL", zsh, "https://api.example", 9, true, SettingKind::ApiBase, Shell),
        setting("CLAUDE_CONFIG_DIR", zsh, "$UNSET", 10, true, SettingKind::ConfigFolder, Shell),
        setting("https_proxy", bash, "$HTTP_PROXY", 1, true, Proxy, Shell),  // no earlier HTTP_PROXY here
        setting("ALL_PROXY", bash, "socks5://s:1", 2, true, Proxy, Shell),
        setting("ALL_PROXY", fish, "a b", 1, true, Proxy, Shell),
        setting("HTTPS_PROXY", fish, "q", 3, true, Proxy, Shell),
        setting("HTTP_PROXY", fx.file(".config/fish/conf.d/a.fish"), "http://a", 1, true, Proxy, Shell),
        setting("ANTHROPIC_AUTH_TOKEN", fx.file(".config/fish/conf.d/b.fish"), "tok", 1, true, SettingKind::Key, Shell),
    };
    EXPECT_EQ(show(f.network_settings), want);
    EXPECT_TRUE(f.not_observable.empty());
}

// Enough start-up files that their reads are shared among threads: the
// settings and the notes come out in the files' order all the same.
TEST(ShellSettings, ManyFishFilesGiveTheirSettingsInTheFilesOrder) {
    ScanFixture fx;
    V settings, notes;
    for (int i = 0; i < 300; ++i) {
        char name[40];
        // Zero padding makes name order equal number order; without it f-10 would sort before f-9.
        std::snprintf(name, sizeof name, ".config/fish/conf.d/f-%03d.fish", i);
        // These files (4, 13, 22 and so on) run past the cap because of the filler, but their
        // setting stands on the first line, so each gives both a setting and a note.
        if (i % 9 == 4) {
            fx.write(name, "set -x HTTP_PROXY http://" + std::to_string(i) + "\n" + std::string(kSmallCap, '#'));
            notes.push_back(fx.file(name) + " (> 10 KB) | row 3");
        } else {
            fx.write(name, "set -x HTTP_PROXY http://" + std::to_string(i) + "\n");
        }
        settings.push_back(setting("HTTP_PROXY", fx.file(name), "http://" + std::to_string(i), 1, true, Proxy, Shell));
    }
    ConfigFindings f;
    shell_settings(fx.home, f);
    EXPECT_EQ(show(f.network_settings), settings);
    EXPECT_EQ(show(f.not_observable), notes);
}

TEST(ShellSettings, OverlongFileIsReadToItsCap) {
    ScanFixture fx;
    std::string text = "export HTTP_PROXY=http://early\n";
    // The filler brings the text to exactly kSmallCap bytes, so the HTTPS_PROXY line lies wholly
    // past the cap and must not be reported.
    text += std::string(kSmallCap - text.size(), '#') + "\nexport HTTPS_PROXY=http://late\n";
    fx.write(".profile", text);
    ConfigFindings f;
    shell_settings(fx.home, f);
    EXPECT_EQ(show(f.network_settings), V{setting("HTTP_PROXY", fx.file(".profile"), "http://early", 1, true, Proxy, Shell)});
    EXPECT_EQ(show(f.not_observable), V{fx.file(".profile") + " (> 10 KB) | row 3"});
}

}  // namespace
}  // namespace vorlo::health_scan
