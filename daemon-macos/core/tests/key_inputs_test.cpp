/*
 * Checks how key files named in a request's arguments become inputs, and which of them the detect
 * command then lists. The first test asks key_file_inputs directly for names, sizes and failures.
 * The second sends similar argument shapes through ExitDetectFiles, where an input that failed
 * simply drops out of the answer. The last covers the name key_file_name takes from a path. The
 * first two plant their files in a rig before asking.
 */
#include <gtest/gtest.h>

#include "exit_cmds_test_util.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::key_file_for;
using testing::spit;

// Flattens a result to one string so that a whole list compares in one EXPECT_EQ: "xyz" gives
// "bytes 3", and a failure without text still ends in ": ".
std::string failure_of(const KeyFileInput& in) {
    if (in.bytes) return "bytes " + std::to_string(in.bytes->size());
    return in.bytes.error().code + ": " + in.bytes.error().text;
}

TEST(KeyFileInputs, OrderShapesAndFailures) {
    testing::ExitCmdRig rig(false);
    const std::string dl = "/Users/alice/Downloads/";
    spit(rig.fs(dl + "ok.conf"), key_file_for());
    // One byte past the limit is enough to be refused.
    spit(rig.fs(dl + "big.conf"), std::string(exit::kKeyFileLimit + 1, '#'));

    // The inputs come out as files, then paths, then path. A non-object in files and a non-string
    // in paths are dropped, but an object without a text path or content keeps its place, with an
    // empty name and CONTENT_MISSING.
    const json args = {
        {"path", dl + "missing.conf"},  // gathered last, whatever the key order
        {"content", 7},                 // not a text: the path is read
        {"paths", {"Downloads/ok.conf", 3, dl + "big.conf", dl + "ok.conf"}},
        {"files", {{{"path", "a.conf"}, {"content", "xyz"}}, {{"path", 5}}, "not an object"}},
    };
    auto inputs = rig.core->key_file_inputs(args);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& in : inputs) got.emplace_back(in.name, failure_of(in));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a.conf", "bytes 3"},
        {"", "CONTENT_MISSING: "},
        {"Downloads/ok.conf", "USER_FILE_PATH_RELATIVE: Downloads/ok.conf"},
        {dl + "big.conf", "USER_FILE_TOO_LARGE: " + dl + "big.conf"},
        {dl + "ok.conf", "bytes " + std::to_string(key_file_for().size())},
        {dl + "missing.conf", "USER_FILE_UNREADABLE: " + dl + "missing.conf: No such file or directory (os error 2)"},
    };
    EXPECT_EQ(got, want);

    EXPECT_TRUE(rig.core->key_file_inputs(json::object()).empty());
    // Arguments of the wrong type count as absent; they are not an error.
    EXPECT_TRUE(rig.core->key_file_inputs({{"files", "x"}, {"paths", "y"}, {"path", 1}}).empty());
}

TEST(KeyFileInputs, DetectListsOnlyValidKeyFiles) {
    const std::string dl = "/Users/alice/Downloads/";
    struct Case {
        const char* what;
        json args;
        json want;
    };
    const json tokyo = {{"path", dl + "ok.conf"}, {"name", "Tokyo"}, {"expires", "2026-12"}};
    const Case cases[] = {
        {"no arguments", json::object(), json::array()},
        {"files with and without content",
         {{"files", {{{"path", "/x/sent.conf"}, {"content", key_file_for()}}, {{"path", "/x/none.conf"}}}}},
         {{{"path", "/x/sent.conf"}, {"name", "Tokyo"}, {"expires", "2026-12"}}}},
        {"paths: relative, missing, too big, valid",
         {{"paths", {"Downloads/ok.conf", dl + "missing.conf", dl + "big.conf", dl + "ok.conf"}}},
         {tokyo}},
        {"path with content is not read",
         {{"path", dl + "missing.conf"}, {"content", key_file_for("", "")}},
         {{{"path", dl + "missing.conf"}, {"name", "U1"}, {"expires", nullptr}}}},
        {"the same file twice",
         {{"files", {{{"path", dl + "ok.conf"}, {"content", key_file_for()}}}}, {"path", dl + "ok.conf"}},
         {tokyo, tokyo}},
        {"expired yesterday, expiring this month",
         {{"files",
           {{{"path", "/x/old.conf"}, {"content", key_file_for("2025-12-31")}},
            {{"path", "/x/new.conf"}, {"content", key_file_for("2026-01-31")}}}}},
         {{{"path", "/x/new.conf"}, {"name", "Tokyo"}, {"expires", "2026-01"}}}},
        {"wg-quick and foreign files",
         {{"files",
           {{{"path", "/x/wg.conf"}, {"content", testing::kWgQuick}},
            {{"path", "/x/short"}, {"content", "# Harrow-Vane"}},
            {{"path", "/x/US1-VL-20261030-02.conf"}, {"content", key_file_for()}}}}},
         json::array()},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig(false);
        spit(rig.fs(dl + "ok.conf"), key_file_for());
        // It begins with a valid key, so its size alone keeps it out of the list.
        spit(rig.fs(dl + "big.conf"), key_file_for() + std::string(exit::kKeyFileLimit, '#'));
        auto got = rig.ask(Command::ExitDetectFiles, c.args);
        ASSERT_TRUE(got.ok()) << c.what;
        EXPECT_EQ(*got, c.want) << c.what;
        // Files that are turned down leave no log line either.
        EXPECT_EQ(rig.log_text(), "") << c.what;
    }
}

// A trailing slash is skipped, so "/a/b/" gives "b", where std::filesystem's filename() would give
// an empty string. The root, an empty name and a final ".." have no last component and give "".
TEST(KeyFileInputs, FileNameIsTheLastComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/key.conf", "key.conf"}, {"key.conf", "key.conf"}, {"/a/b/", "b"},
        {"/", ""},                     {"", ""},                 {"/a/..", ""},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(daemon::key_file_name(name), want) << name;
}

}  // namespace
}  // namespace vorlo
