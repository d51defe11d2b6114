// The commands that run the install operations, the status report and the
// patrol, as the app and administrators run them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install_fixture.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

// One install's surroundings: a fixture root and a full payload, both temporary. Successive run()
// calls on one Ops share the root, so a later command sees what an earlier one left.
struct Ops {
    testing::TempDir root;
    testing::TempDir payload;
    Ops() { testing::write_full_payload(payload.path()); }

    testing::RunResult run(std::vector<std::string> args) const {
        std::vector<std::string> argv{VORLO_VASTELD};
        argv.insert(argv.end(), args.begin(), args.end());
        // These follow the test's own arguments, and the parser keeps the last value of an option,
        // so a test cannot choose another id or user through args.
        for (const char* a : {"--id", "main", "--uid", "501", "--gid", "20", "--user", "u", "--home", "/Users/u"})
            argv.emplace_back(a);
        argv.insert(argv.end(), {"--root", root.str(), "--payload", payload.str()});
        return testing::run_program(argv, {"TZ=UTC", "PATH=/usr/bin:/bin"}, "");
    }
    fs::path receipt() const { return root / "Library/Application Support/Brenmoor/main/install.json"; }
};

// ordered_json keeps the keys as printed. Parsing without exceptions turns bad output into an
// empty list, which then fails the comparison instead of ending the test with a throw.
std::vector<std::string> keys_of(const std::string& line) {
    std::vector<std::string> out;
    auto doc = nlohmann::ordered_json::parse(line, nullptr, false);
    if (doc.is_object()) {
        for (const auto& [k, v] : doc.items()) out.push_back(k);
    }
    return out;
}

// Compared as a whole list, so the order of the keys is tested along with their names.
const std::vector<std::string> kReportKeys = {"status", "op",    "id",    "error_code", "detail",   "port",
                                              "gid",    "dry_run", "steps", "warnings", "unfenced", "secrets_printed"};

TEST(CliOps, PlansChangeNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string op;
    };
    // The two ways to ask for a plan give the same kind of report but keep their own op, which
    // reported() gets from the command word.
    const Case cases[] = {{{"plan"}, "plan"}, {{"install", "--dry-run"}, "install"}};
    for (const auto& c : cases) {
        // A new root for each case, so the missing receipt below cannot be the other case's doing.
        Ops ops;
        const auto got = ops.run(c.args);
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_EQ(got.err, "");
        ASSERT_FALSE(got.out.empty());
        EXPECT_EQ(got.out.back(), '\n');
        EXPECT_EQ(keys_of(got.out), kReportKeys) << got.out;
        auto doc = nlohmann::json::parse(got.out);
        EXPECT_EQ(doc["status"], "PLAN");
        EXPECT_EQ(doc["op"], c.op);
        EXPECT_EQ(doc["dry_run"], true);
        EXPECT_FALSE(doc["steps"].empty());
        EXPECT_FALSE(fs::exists(ops.receipt())) << c.op;
    }
}

TEST(CliOps, InstallRecordsTheUserThenStatusPatrolAndUninstall) {
    Ops ops;
    const auto installed = ops.run({"install"});
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_EQ(keys_of(installed.out), kReportKeys);
    EXPECT_EQ(nlohmann::json::parse(installed.out)["status"], "PASS");

    const std::string receipt = testing::slurp(ops.receipt());
    ASSERT_FALSE(receipt.empty());
    // The receipt ends with the closing brace, as dump() adds no newline.
    EXPECT_NE(receipt.back(), '\n');
    // Plain nlohmann::json would sort the keys while parsing and make the order check below pass
    // for any file.
    auto doc = nlohmann::ordered_json::parse(receipt);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(doc["user"], "u");
    EXPECT_EQ(doc["home"], "/Users/u");
    EXPECT_EQ(doc["uid"], 501);
    EXPECT_EQ(doc["gid_user"], 20);
    // Writing the parsed document again must give the same bytes, which fixes the two-space layout
    // as well as the values.
    EXPECT_EQ(receipt, doc.dump(2));

    const auto status = ops.run({"status"});
    EXPECT_EQ(status.err, "");
    const auto report = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << status.out;
    // Either status is accepted; what is tested is that the exit code agrees with the printed one.
    EXPECT_EQ(status.status, report["status"] == "FAIL" ? 1 : 0) << status.out;
    EXPECT_EQ(keys_of(status.out).front(), "status");

    const auto patrol = ops.run({"patrol"});
    EXPECT_EQ(patrol.status, 0) << patrol.out;
    EXPECT_EQ(keys_of(patrol.out), (std::vector<std::string>{"op", "report", "status", "steps"})) << patrol.out;
    // "--once" is decided before the dry-run answer of `run`, so the op is "patrol" and not "run".
    const auto once = ops.run({"run", "--once", "--dry-run"});
    EXPECT_EQ(once.status, 0) << once.out;
    EXPECT_EQ(nlohmann::json::parse(once.out)["op"], "patrol");

    const auto removed = ops.run({"uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(nlohmann::json::parse(removed.out)["op"], "uninstall");
    EXPECT_FALSE(fs::exists(ops.receipt()));
}

TEST(CliOps, FailuresAreReportsWithExitOne) {
    Ops ops;
    // Port 80 is within the parser's 1-65535, so it is the install that refuses it: exit code 1
    // and a report, where the parser would have given 2 and "USAGE".
    const auto got = ops.run({"install", "--port", "80"});
    EXPECT_EQ(got.status, 1) << got.out;
    auto doc = nlohmann::json::parse(got.out);
    EXPECT_EQ(doc["status"], "FAIL");
    EXPECT_EQ(doc["error_code"], "PORT_INVALID");
    EXPECT_FALSE(fs::exists(ops.receipt()));

    // Both flags together mean the same as neither. The op is checked without the exit code, so
    // this holds whether or not the retirement succeeds.
    const auto retired = ops.run({"retire", "--v5", "--others"});
    EXPECT_EQ(nlohmann::json::parse(retired.out)["op"], "retire") << retired.out;
}

}  // namespace
}  // namespace vorlo
