/*
 * Holds the compiled-in texts to fixed lists and to each other. The tables from load_tables are
 * compared with keys.txt and quoted.tsv, the two languages must agree on keys and placeholders,
 * and the JSON sources are read once more by the strict parser. A new, renamed or removed key
 * therefore needs keys.txt and both JSON files changed together, and the expected count too when
 * the number of keys changes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ipc/strict_json.hpp"
#include "texts/translate.hpp"

namespace vorlo::copy {
namespace {

// A file that can't be opened is reported but doesn't stop the test; the list comes back empty and
// the callers' size checks end it there. Empty lines are dropped, so they don't count towards
// those sizes.
std::vector<std::string> lines_of(const std::string& name) {
    std::ifstream in(std::string(VORLO_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Collects the names without their braces: "{word}, channel {name}" gives name and word. Being a
// set, it ignores order and repeats, which may differ between the languages.
std::set<std::string> placeholders(const std::string& text) {
    static const std::regex name(R"(\{([A-Za-z0-9_]+)\})");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// Pass only "zh-CN" or "en": the result of find is used without a check for a missing table.
const TextTable& table(std::string_view lang) { return load_tables().find(lang)->second; }

TEST(Tables, HoldEveryFamilyKeyInOrderAndNoOther) {
    const std::vector<std::string> keys = lines_of("keys.txt");
    ASSERT_EQ(keys.size(), 631u);
    ASSERT_EQ(load_tables().size(), 2u);
    // Compares vectors, so a key in the wrong place fails just as a missing one does.
    EXPECT_EQ(table("zh-CN").keys, keys);
    EXPECT_EQ(table("en").keys, keys);
    EXPECT_EQ(table("zh-CN").texts.size(), keys.size());  // no key twice
    EXPECT_EQ(table("en").texts.size(), keys.size());
}

// The lookup reads the tables leniently (a repeated key would just win over
// its twin), so the source files are held to the strict reader here.
TEST(Tables, SourceFilesHoldNoRepeatedKey) {
    for (const char* name : {"zh-CN.json", "en.json"}) {
        std::ifstream in(std::string(VORLO_TEST_DATA_DIR) + "/../../" + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        std::ostringstream text;
        text << in.rdbuf();
        auto parsed = strict_json::parse(text.str());
        // The error is read only when parsing failed, since a successful result holds none.
        EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : strict_json::describe(parsed.error()));
    }
}

TEST(Tables, KeysAreDottedLowerCaseWordsExceptErrorCodes) {
    // At least one dot is needed, so "tray" alone fails. Digits and hyphens are allowed only after
    // the first dot, which lets ob.1.found_line through.
    static const std::regex shape(R"([a-z_]+(\.[a-z0-9_-]+)+)");
    // An error code, or a code and the detail that has a text of its own.
    static const std::regex error_code(R"(err\.[A-Z_]+(\.[A-Z0-9_]+)?)");
    // Walking one language is enough here, because the first test holds both key lists to the same
    // file.
    for (const std::string& key : table("zh-CN").keys)
        EXPECT_TRUE(std::regex_match(key, shape) || std::regex_match(key, error_code)) << key;
}

TEST(Tables, QuotedTextsByteForByte) {
    const std::vector<std::string> rows = lines_of("quoted.tsv");
    ASSERT_EQ(rows.size(), 72u);
    // Each row is key, English, Chinese, split by tabs. No parameters are passed, so any
    // placeholder is compared with its braces still in place. An English text that went missing
    // would come back in Chinese and fail against the English column.
    for (const std::string& row : rows) {
        std::istringstream fields(row);
        std::string key, en, zh;
        std::getline(fields, key, '\t');
        std::getline(fields, en, '\t');
        std::getline(fields, zh, '\t');
        EXPECT_EQ(translate("en", key), en) << key;
        EXPECT_EQ(translate("zh-CN", key), zh) << key;
    }
}

TEST(Tables, BothLanguagesHoldTheSamePlaceholders) {
    for (const std::string& key : table("zh-CN").keys) {
        // at() throws for a key the English table lacks, which fails the test instead of comparing
        // with an empty text.
        EXPECT_EQ(placeholders(table("zh-CN").texts.at(key)), placeholders(table("en").texts.at(key))) << key;
        EXPECT_FALSE(table("en").texts.at(key).empty()) << key;
        EXPECT_FALSE(table("zh-CN").texts.at(key).empty()) << key;
    }
}

TEST(Tables, NamedPlaceholdersAreExactlyThoseTheScreensFill) {
    struct Case {
        std::string key;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"tray.status", {"word"}},
        {"tray.exit", {"name"}},  // the latency passed with it is not shown
        {"tray.exit_plain", {"name"}},
        {"tray.allowing", {"time"}},
        {"tray.tooltip", {"word"}},
        {"tray.tooltip_exit", {"word", "name"}},
        {"light.allowed_temp", {"time"}},
        {"clean.t.done", {"version"}},
        {"hero.allow_left", {"min"}},
        {"hero.aria", {"word", "name"}},
        {"hero.aria_noexit", {"word"}},
        {"hero.exit_aria", {"name", "speed"}},
        {"panel.latency", {"ms"}},
        {"exit.addr.parsed_link", {"label", "host"}},
        {"exit.addr.parsed_user", {"scheme", "host", "port", "user"}},
        {"exit.addr.parsed", {"scheme", "host", "port"}},
        {"exit.expires", {"expires"}},
        {"exit.key.valid", {"expires"}},
        {"exit.value_status", {"name", "status"}},
        {"exit.status.port_held", {"port"}},
        {"exit.test.ok", {"millis"}},
        {"exit.test.fail", {"reason"}},
        {"exit.routes.speed", {"kbps"}},
        {"exit.routes.latency", {"ms"}},
        {"health.summary.warn", {"n"}},
        {"health.summary.error", {"n"}},
        {"health.fix_partial", {"n"}},
        {"surface.points", {"points", "max"}},
        {"surface.improve", {"text"}},
        {"surface.aria_stars", {"label", "stars", "band"}},
        {"surface.aria_stars_projected", {"label", "stars", "band"}},
        {"unfenced.pid", {"pid"}},
        {"unfenced.since", {"time"}},
        {"unfenced.relaunched", {"n"}},
        {"about.net_update", {"host"}},
        {"about.net_probe", {"api", "echo"}},
        {"about.net_installer", {"host"}},
        {"about.net_links", {"site", "download"}},
        {"uninstall.kept.fix_backups", {"path"}},
        {"uninstall.kept.archives", {"n", "path"}},
        {"uninstall.kept.archives_one", {"n", "path"}},
        {"uninstall.kept.key", {"path"}},
        {"uninstall.left", {"items"}},
        {"unfenced.reopened", {"n"}},
        {"unfenced.closed_terminal", {"n"}},
        {"tree.blocked_n", {"n"}},
        {"tree.traffic", {"kb"}},
        {"ob.step", {"n"}},
        {"ob.1.found_line", {"name", "expires"}},
        {"settings.update_pro_ready", {"version"}},
        {"settings.update_free_available", {"version"}},
        {"settings.update_latest", {"version"}},
        {"settings.update_failed_status", {"host", "status"}},
        {"settings.update_failed_fetch", {"host"}},
        {"settings.update_failed_document", {"host"}},
        {"settings.update_failed_not_release", {"host"}},
        {"settings.update_no_package", {"version"}},
        {"settings.update_download_failed", {"host"}},
        {"settings.update_download_status", {"host", "status"}},
        {"settings.ports_remove", {"port"}},
        {"settings.not_applied", {"reason"}},
        {"about.version", {"version"}},
    };
    // Without parameters translate leaves the braces in, so the names can be read back from its
    // answer. A listed key missing from both tables would come back as itself, with no names, and
    // fail because each case expects at least one. Both languages are compared with the list, so a
    // name dropped from both at once is still noticed, which the test before this one would let
    // pass.
    for (const Case& c : cases) {
        EXPECT_EQ(placeholders(translate("en", c.key)), c.names) << c.key;
        EXPECT_EQ(placeholders(translate("zh-CN", c.key)), c.names) << c.key;
    }
}

}  // namespace
}  // namespace vorlo::copy
