// diag.export on a fixture core: the document's form and members, the log
// tails, the file it leaves for the user and the failures that leave none.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "exit/date.hpp"
#include "sys_test_util.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

using testing::kMainState;

const std::string kWant = "/var/run/brenmoor/diag-main-" + std::to_string(testing::kT0) + ".json";

Result<nlohmann::json, RpcError> export_now(testing::CoreRig& rig) {
    // Whatever arguments come along are not read.
    return rig.core->handle(Command::DiagExport, {{"confirm", true}, {"lang", "en"}}, {});
}

nlohmann::json document(testing::CoreRig& rig) {
    auto answer = export_now(rig);
    EXPECT_TRUE(answer.ok()) << (answer ? "" : answer.error().detail.value_or(""));
    if (!answer) return nullptr;
    EXPECT_EQ(answer->dump(), nlohmann::json({{"path", kWant}}).dump());
    return nlohmann::json::parse(slurp(rig.fs(kWant)), nullptr, false);
}

std::string numbered(int from, int to, const char* end) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + end;
    return out;
}

TEST(DiagExport, WritesTheUsersFileInTheRunFolderWithoutAReceipt) {
    testing::CoreRig rig;
    ASSERT_FALSE(rig.core->receipt);
    auto doc = document(rig);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(testing::mode_of(rig.fs(kWant)), 0600u);
    EXPECT_EQ(testing::ledger_owner(rig.root.path(), kWant), "alice:staff");
    EXPECT_NE(rig.log_text().find(" diag.export: " + kWant + "\n"), std::string::npos);

    // Two spaces a level, members in byte order, nothing after the brace.
    const std::string text = slurp(rig.fs(kWant));
    EXPECT_EQ(text, doc.dump(2));
    EXPECT_EQ(text.rfind("{\n  \"brenmoor_diag\": 1,\n  \"daemon\": {\n    \"mode\": \"fixture\",\n    \"pid\": " +
                             std::to_string(::getpid()) + ",\n    \"version\": \"0.1.7\"\n  },\n  \"engine_log_tail\": [],\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.back(), '}');
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"brenmoor_diag", "daemon", "engine_log_tail", "engine_status", "exit",
                                              "fence", "generated_at", "pfctl_check_log", "status",
                                              "vasteld_log_tail"}));
    EXPECT_EQ(doc["fence"].dump(),
              R"({"enabled":true,"engine_pass":true,"session_until":null,"temp_allow_until":null})");
    EXPECT_EQ(doc["exit"]["kind"], "none");
    EXPECT_EQ(doc["generated_at"], date::rfc3339_local(static_cast<std::int64_t>(testing::kT0)));
    EXPECT_EQ(doc["pfctl_check_log"], nullptr);
    EXPECT_EQ(doc["status"]["status"], "NOT_INSTALLED");
    EXPECT_EQ(doc["engine_status"]["daemon"]["version"], "0.1.7");

    // The same second names the same file; the later export replaces it.
    rig.core->fence.enabled = false;
    doc = document(rig);
    EXPECT_EQ(doc["fence"]["enabled"], false);
}

TEST(DiagExport, LogTails) {
    struct Case {
        const char* what;
        std::optional<std::string> engine_log;
        std::vector<std::string> want;
    };
    std::vector<std::string> last200;
    for (int i = 51; i <= 250; ++i) last200.push_back("line " + std::to_string(i));
    const Case cases[] = {
        {"250 lines, CRLF", numbered(1, 250, "\r\n"), last200},
        {"10 lines, no final break", numbered(1, 9, "\n") + "line 10",
         {"line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10"}},
        {"a lone CR stays", std::string("a\rb\n\n"), {"a\rb", ""}},
        {"not text", std::string("\xff\xfe\n"), {}},
        {"missing", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        testing::CoreRig rig;
        if (c.engine_log) spit(rig.fs(kMainState + "/engine.log"), *c.engine_log);
        auto doc = document(rig);
        ASSERT_TRUE(doc.is_object()) << c.what;
        EXPECT_EQ(doc["engine_log_tail"], nlohmann::json(c.want)) << c.what;
    }

    // The daemon's own log, from the file its log writes.
    testing::CoreRig rig;
    for (int i = 1; i <= 205; ++i) rig.core->log("entry " + std::to_string(i));
    auto doc = document(rig);
    ASSERT_EQ(doc["vasteld_log_tail"].size(), 200u);
    auto text_of = [](const nlohmann::json& line) {
        const std::string s = line.get<std::string>();
        return s.substr(s.find(' ') + 1);
    };
    EXPECT_EQ(text_of(doc["vasteld_log_tail"][0]), "entry 6");
    EXPECT_EQ(text_of(doc["vasteld_log_tail"][199]), "entry 205");
}

TEST(DiagExport, PfCheckLogOfTheFixture) {
    testing::CoreRig rig;
    spit(rig.root.path() / ".vastel-fixture/pfctl-check.log", "SKIPPED no /sbin/pfctl\n");
    auto doc = document(rig);
    EXPECT_EQ(doc["pfctl_check_log"], "SKIPPED no /sbin/pfctl\n");
}

TEST(DiagExport, NoCredentialOfAProxyExit) {
    testing::CoreRig rig;
    rig.core->set_receipt(testing::core_receipt());
    spit(rig.fs(kMainState + "/secrets/proxy.json"), R"({"url":"socks5://bob:hunter2@10.0.0.2:1080"})");
    rig.core->exit_record.kind = ExitKind::Proxy;
    rig.core->exit_record.name = "10.0.0.2:1080";
    rig.core->exit_record.mode = "proxy";
    rig.core->log("exit: own proxy \"10.0.0.2:1080\" loaded");
    auto doc = document(rig);
    EXPECT_EQ(doc["exit"]["name"], "10.0.0.2:1080");
    EXPECT_EQ(doc["exit"]["kind"], "proxy");
    const std::string text = slurp(rig.fs(kWant));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("bob"), std::string::npos);
}

TEST(DiagExport, AFolderThatCannotBeMadeIsAnErrorAndNoLogLine) {
    testing::CoreRig rig;
    spit(rig.root.path() / "var", "a file where the run folder goes");
    auto answer = export_now(rig);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, ErrorCode::DaemonNotRunning);
    EXPECT_NE(answer.error().detail.value_or("").find(": "), std::string::npos);
    EXPECT_EQ(rig.log_text().find("diag.export"), std::string::npos);
}

}  // namespace
}  // namespace vorlo
