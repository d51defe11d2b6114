/*
 * Runs the exit commands against a core in the test's own process, with a fake network, and checks
 * the answer, the log, the files, the events and the state in memory for each. A new exit passes
 * from parsing to a probe or a trial in the engine and then to storage, and the order depends on
 * whether protection is on and whether another exit is in use. Refusals come back as a successful
 * call with "ok":false, while a failed write fails the call itself. Most tests make a fresh rig
 * for each row, since stored exits and log lines would carry over.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "exit_cmds_test_util.hpp"
#include "testing/pasted.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::key_file_for;
using testing::answer_of;
using testing::slurp;
using testing::spit;

// The part after the # becomes the exit's name, which is why the tests below look for "Osaka".
const std::string kLink = "trojan://tr0janPw@tunnel.example.com:443#Osaka";

// The space before and the line break after tie the match to the end of a log line, so a message
// that merely begins with the text doesn't count.
bool has_line(const std::string& log, const std::string& text) {
    return log.find(" " + text + "\n") != std::string::npos;
}

TEST(ExitSetProxy, RefusedUrlsChangeNothing) {
    struct Case {
        // Kept as raw JSON so that rows can leave out the url or give it the wrong type, which
        // must be answered like any other bad URL.
        json args;
        std::string code;  // the parser's, logged and answered as the detail
    };
    const Case cases[] = {
        {json::object(), "PROXY_URL_INVALID"},
        {{{"url", 5}}, "PROXY_URL_INVALID"},
        {{{"url", "ftp://h.example:21"}}, "PROXY_SCHEME_UNSUPPORTED"},
        {{{"url", "socks5://127.0.0.1:{port}"}, {"pass", testing::kProxyPass}}, "PROXY_LOOPS_TO_VASTEL"},
        {{{"url", "trojan://pw@tj.example.com?security=none"}}, "TUNNEL_TLS_INSECURE"},
        {{{"url", "tuic://u:p@tuic.example.com:443"}}, "TUNNEL_TUIC_UNSUPPORTED"},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig(true, true);
        // The table is const and the engine port is known only once the rig exists, so the port is
        // filled into a copy. That row points the proxy at the daemon's own port, which would send
        // traffic round in a loop.
        json args = c.args;
        if (args.contains("url") && args["url"].is_string()) {
            std::string url = args["url"];
            if (auto at = url.find("{port}"); at != std::string::npos) url.replace(at, 6, std::to_string(rig.port));
            args["url"] = url;
        }
        testing::EventReader events(*rig.hub);
        // The error code is the same for every refusal; only the detail tells the causes apart.
        EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, args)),
                  R"({"detail":")" + c.code + R"(","error_code":"PROXY_URL_INVALID","ok":false})")
            << args.dump();
        EXPECT_TRUE(has_line(rig.log_text(), "set_proxy: refused (" + c.code + ")")) << rig.log_text();
        // A refusal comes before anything is written, so not even the secrets folder is made.
        EXPECT_FALSE(std::filesystem::exists(rig.state("exit.json")));
        EXPECT_FALSE(std::filesystem::exists(rig.state("secrets")));
        EXPECT_FALSE(rig.core->loaded_exit);
        EXPECT_FALSE(rig.core->engine);
        // No event at all may follow, not just no state change; the wait gives a late one 50
        // milliseconds to show up.
        EXPECT_FALSE(events.next(std::chrono::milliseconds(50)));
    }
}

// The app's table of pasted texts, through the daemon's reader: named by
// what they hold, nothing stored; the link behind a byte-order mark taken.
TEST(ExitSetProxy, PastedTextsAreNamedForWhatTheyHold) {
    // One rig serves all texts, and a refused text expects that no exit is loaded. A text that is
    // accepted must therefore stand after the refused ones in the table.
    testing::ExitCmdRig rig;
    for (const auto& c : testing::pasted_texts()) {
        SCOPED_TRACE(c.what);
        const std::string answer = answer_of(rig.ask(Command::ExitSetProxy, {{"url", c.text}}));
        if (!c.detail) {
            EXPECT_EQ(answer, R"({"error_code":null,"ok":true,"tried":false})");
            ASSERT_TRUE(rig.core->loaded_exit);
            EXPECT_EQ(exit::exit_name(*rig.core->loaded_exit), "Tokyo");
            continue;
        }
        EXPECT_EQ(answer, R"({"detail":")" + std::string(c.detail) + R"(","error_code":"PROXY_URL_INVALID","ok":false})");
        EXPECT_TRUE(has_line(rig.log_text(), "set_proxy: refused (" + std::string(c.detail) + ")"));
        EXPECT_FALSE(std::filesystem::exists(rig.state("secrets")));
        EXPECT_FALSE(rig.core->loaded_exit);
    }
}

// With protection off a user proxy is still asked directly before it is
// stored, so "ok" means it answered; a share link, which only the engine
// speaks, is stored untried and says so.
TEST(ExitSetProxy, StoredWithProtectionOff) {
    const std::string tried = R"({"error_code":null,"ok":true})";
    const std::string untried = R"({"error_code":null,"ok":true,"tried":false})";
    struct Case {
        json args;
        std::string proxy_json;
        ExitKind kind;
        std::string name;
        std::string answer;
    };
    // A user or password of the wrong type, such as 7, is stored as null like a missing one, and
    // the proxy is still taken.
    const Case cases[] = {
        {{{"url", "socks5://10.0.0.2:1080"}},
         R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})", ExitKind::Proxy, "10.0.0.2:1080", tried},
        {{{"url", "http://proxy.example:3128"}, {"user", "bob"}, {"pass", testing::kProxyPass}},
         R"({"url":"http://proxy.example:3128","user":"bob","pass":"hunter2-Pa55"})", ExitKind::Proxy,
         "proxy.example:3128", tried},
        {{{"url", "socks5://10.0.0.2:1080"}, {"user", 7}, {"pass", nullptr}},
         R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})", ExitKind::Proxy, "10.0.0.2:1080", tried},
        {{{"url", kLink}}, R"({"url":")" + kLink + R"(","user":null,"pass":null})", ExitKind::Proxy, "Osaka",
         untried},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig;
        // The counter is read before and after, so only probes made by this command count: one for
        // a proxy, none for a share link.
        const std::uint64_t probes_before = rig.net->probe_calls->load();
        EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, c.args)), c.answer) << c.args.dump();
        EXPECT_EQ(rig.net->probe_calls->load() - probes_before, c.answer == tried ? 1u : 0u) << c.args.dump();
        // Compared as text, so the order of the keys and the explicit nulls are part of what is
        // checked.
        EXPECT_EQ(rig.secret("proxy.json"), c.proxy_json);
        const auto record = ExitRecord::parse(slurp(rig.state("exit.json")));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->kind, c.kind);
        EXPECT_EQ(record->name, c.name);
        // The record in memory must equal the one on disk; otherwise a restart of the daemon would
        // bring up a different exit.
        EXPECT_EQ(rig.core->exit_record, *record);
        ASSERT_TRUE(rig.core->loaded_exit);
        EXPECT_EQ(exit::exit_name(*rig.core->loaded_exit), c.name);
        EXPECT_TRUE(has_line(rig.log_text(), "set_proxy: own channel " + c.name + " stored")) << rig.log_text();
        EXPECT_TRUE(has_line(rig.log_text(), "step: own proxy stored in the root-only secrets directory"));
        // With protection off, storing an exit must not start the engine.
        EXPECT_FALSE(rig.core->engine && rig.core->engine->state().is_running());
    }
}

// A proxy its direct probe refuses is not stored with protection off either:
// the stored exit stays (or nothing is stored), and the refusal's code is the
// answer.
TEST(ExitSetProxy, ARefusedProxyChangesNothingWithProtectionOff) {
    struct Case {
        ProbeOutcome outcome;
        std::string answer;
    };
    const Case cases[] = {
        {ProbeOutcome::AuthRejected,
         R"({"detail":"PROXY_AUTH_REJECTED","error_code":"PROXY_AUTH_REJECTED","ok":false})"},
        {ProbeOutcome::Unreachable, R"({"detail":"PROXY_UNREACHABLE","error_code":"PROXY_UNREACHABLE","ok":false})"},
    };
    // The same arguments serve both rows; the outcome set on the fake network decides which
    // refusal comes back.
    const json wrong = {{"url", "http://proxy.example:3128"}, {"user", "bob"}, {"pass", "wrong"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        {
            // First round: nothing is stored yet, so after the refusal there must still be no
            // record, no secret and no loaded exit.
            testing::ExitCmdRig rig;
            rig.net->proxy_outcome->set(c.outcome);
            testing::EventReader events(*rig.hub);
            EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, wrong)), c.answer);
            EXPECT_FALSE(std::filesystem::exists(rig.state("exit.json")));
            EXPECT_FALSE(std::filesystem::exists(rig.state("secrets/proxy.json")));
            EXPECT_FALSE(rig.core->loaded_exit);
            EXPECT_TRUE(has_line(rig.log_text(), "exit: new channel proxy.example:3128 not taken (" +
                                                     std::string(c.outcome == ProbeOutcome::AuthRejected
                                                                     ? "PROXY_AUTH_REJECTED"
                                                                     : "PROXY_UNREACHABLE") +
                                                     "); nothing stored"))
                << rig.log_text();
            while (auto e = events.next(std::chrono::milliseconds(50))) EXPECT_NE(e->event, "state") << e->payload;
        }
        // Second round, on a fresh rig: a link is stored first. It is accepted untried, so the
        // proxy outcome plays no part in it.
        testing::ExitCmdRig rig;
        ASSERT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", kLink}})),
                  R"({"error_code":null,"ok":true,"tried":false})");
        const std::string secret = rig.secret("proxy.json");
        const std::string record = slurp(rig.state("exit.json"));
        // Set only now, between the two commands, so that it meets the new proxy alone.
        rig.net->proxy_outcome->set(c.outcome);
        EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, wrong)), c.answer);
        // Both files are compared as whole texts with copies taken before, so even a rewrite with
        // other content under the same name would show.
        EXPECT_EQ(rig.secret("proxy.json"), secret);
        EXPECT_EQ(slurp(rig.state("exit.json")), record);
        EXPECT_EQ(rig.core->exit_record.name, "Osaka");
        ASSERT_TRUE(rig.core->loaded_exit);
        // The loaded exit must still be the link's type; a UserProxy here would mean the refused
        // proxy had replaced it in memory.
        EXPECT_TRUE(std::holds_alternative<Tunnel>(*rig.core->loaded_exit));
    }
}

TEST(ExitSetProxy, OnlyAnAcceptedExitStopsTheRunningEngine) {
    testing::ExitCmdRig rig;
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}}).ok());
    // Protection is off in this rig, so the engine has to be started by hand.
    rig.run_engine();
    ASSERT_TRUE(rig.core->engine->state().is_running());
    // A refused URL leaves the old exit and its engine alone.
    EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", "ftp://h.example:21"}})),
              R"({"detail":"PROXY_SCHEME_UNSUPPORTED","error_code":"PROXY_URL_INVALID","ok":false})");
    EXPECT_TRUE(rig.core->engine->state().is_running());
    EXPECT_TRUE(std::holds_alternative<UserProxy>(*rig.core->loaded_exit));
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kLink}}).ok());
    // The old engine would go on carrying traffic to the replaced exit, so it is stopped. With
    // protection off nothing starts it again.
    EXPECT_FALSE(rig.core->engine->state().is_running());
    EXPECT_TRUE(std::holds_alternative<Tunnel>(*rig.core->loaded_exit));
}

TEST(ExitImportKey, OutcomesByInput) {
    const std::string dl = "/Users/alice/Downloads/";
    struct Case {
        const char* what;
        json args;
        std::string answer;
        // May hold {port}, filled in below once the rig's port is known.
        std::string line;           // a log line that must be there
        std::string stored;         // identity.conf afterwards
    };
    // A file a reader refused carries the reader's code as its detail.
    auto refused = [](const std::string& code, const std::string& reader_code) {
        return R"({"detail":")" + reader_code + R"(","error_code":")" + code + R"(","expires":null,"name":null,"ok":false})";
    };
    // Used when no text could be obtained to parse: there is no detail, since no reader got to see
    // a file.
    const std::string refused_name = R"({"error_code":"KEY_NAME_INVALID","expires":null,"name":null,"ok":false})";
    // The header is well formed but the private key is no valid key, so the refusal comes from
    // reading the values.
    const std::string bad_wg = "[Interface]\nPrivateKey = short\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = x\n";
    // The order of inputs is fixed. "files" wins over "path" even when its entry has no content,
    // so the good ok.conf next to it isn't used. In the same way an unreadable first entry in
    // "paths" ends the import, although the second could be read.
    const Case cases[] = {
        {"accepted", {{"path", dl + "ok.conf"}},
         R"({"error_code":null,"expires":"2026-12","name":"Tokyo","ok":true,"tried":false})",
         "import_key: key file for Tokyo accepted (port {port})", key_file_for()},
        {"expired", {{"files", {{{"path", "k.conf"}, {"content", key_file_for("2025-12-31")}}}}},
         refused("KEY_EXPIRED", "IDENTITY_EXPIRED"), "import_key: refused (IDENTITY_EXPIRED)", ""},
        {"another device", {{"files", {{{"path", "/x/US1-VL-20261030-02.conf"}, {"content", key_file_for()}}}}},
         refused("KEY_NAME_INVALID", "IDENTITY_DEVICE_MISMATCH"), "import_key: refused (IDENTITY_DEVICE_MISMATCH)", ""},
        {"missing directive", {{"path", "k.conf"}, {"content", key_file_for("2026-12-31", "Tokyo", "# Server")}},
         refused("KEY_INVALID_SIGNATURE", "IDENTITY_HEADER_MISSING_SERVER"),
         "import_key: refused (IDENTITY_HEADER_MISSING_SERVER)", ""},
        {"unreadable first input", {{"paths", {dl + "missing.conf", dl + "ok.conf"}}}, refused_name,
         "import_key: USER_FILE_UNREADABLE: " + dl + "missing.conf: No such file or directory (os error 2)", ""},
        {"content missing", {{"files", {{{"path", "/x/k.conf"}}}}, {"path", dl + "ok.conf"}}, refused_name,
         "import_key: CONTENT_MISSING: /x/k.conf", ""},
        {"no input", json::object(), refused_name, "", ""},
        {"plain wg-quick", {{"files", {{{"path", "/x/Home.conf"}, {"content", testing::kWgQuick}}}}},
         R"({"error_code":null,"expires":null,"name":"Home","ok":true,"tried":false})",
         "import_key: key file for Home accepted (port {port})", testing::kWgQuick},
        {"refused wg-quick", {{"files", {{{"path", "/x/bad.conf"}, {"content", bad_wg}}}}},
         refused("KEY_INVALID_SIGNATURE", "TUNNEL_WG_KEY_INVALID"),
         "import_key: refused wg-quick file (TUNNEL_WG_KEY_INVALID)", ""},
        {"wg-quick with two peers",
         {{"files", {{{"path", "/x/two.conf"}, {"content", std::string(testing::kWgQuick) + "\n[Peer]\nPublicKey = x\n"}}}}},
         refused("KEY_INVALID_SIGNATURE", "TUNNEL_WG_PEERS"), "import_key: refused wg-quick file (TUNNEL_WG_PEERS)", ""},
        {"files beat path",
         {{"files", {{{"path", "/x/first.conf"}, {"content", key_file_for("2026-06-30", "Kyoto")}}}},
          {"path", dl + "ok.conf"}},
         R"({"error_code":null,"expires":"2026-06","name":"Kyoto","ok":true,"tried":false})",
         "import_key: key file for Kyoto accepted (port {port})", key_file_for("2026-06-30", "Kyoto")},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig;
        // Present for every row, so a row that expects a refusal also proves that this file wasn't
        // picked up instead.
        spit(rig.fs(dl + "ok.conf"), key_file_for());
        testing::EventReader events(*rig.hub);
        EXPECT_EQ(answer_of(rig.ask(Command::ExitImportKey, c.args)), c.answer) << c.what;
        std::string line = c.line;
        if (auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, std::to_string(rig.port));
        if (!line.empty()) {
            EXPECT_TRUE(has_line(rig.log_text(), line)) << c.what << "\n" << rig.log_text();
        }
        // An empty expected text means that nothing was stored; the two checks after it hold the
        // loaded exit and the record to the same answer.
        EXPECT_EQ(rig.secret("identity.conf"), c.stored) << c.what;
        EXPECT_EQ(rig.core->loaded_exit.has_value(), !c.stored.empty()) << c.what;
        EXPECT_EQ(std::filesystem::exists(rig.state("exit.json")), !c.stored.empty()) << c.what;

        // Progress: 10 for every attempt, the rest only once a key was accepted.
        std::vector<int> percents;
        // Ends after 200 milliseconds without an event. Other kinds of event may arrive in between
        // and are passed over.
        while (auto e = events.next(std::chrono::milliseconds(200))) {
            if (e->event != "progress") continue;
            EXPECT_EQ(e->payload["op"], "exit.import_key");
            percents.push_back(e->payload["percent"].get<int>());
        }
        // The whole sequence is compared, so a step that is missing, repeated or out of order
        // fails as well. An expired key gives just 10; an accepted one gives 10, 30, 50, 90.
        const std::vector<int> want = c.stored.empty() ? std::vector<int>{10} : std::vector<int>{10, 30, 50, 90};
        EXPECT_EQ(percents, want) << c.what;
        EXPECT_FALSE(rig.core->pending) << c.what;
    }
}

TEST(ExitImportKey, AStoredKeyFileCarriesItsTcpRows) {
    testing::ExitCmdRig rig;
    // Has to be there before the import, which reads the rows while building the exit. The line
    // with # is a comment, so one carrier is expected.
    spit(rig.state("tcp-carriers.txt"), "# rows\n" + testing::tcp_row("8443") + "\n");
    ASSERT_TRUE(rig.ask(Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}}).ok());
    // Gives null when the loaded exit is of another type, which the next check turns into a
    // failure instead of a crash.
    const auto* key = std::get_if<KeyFileExit>(&*rig.core->loaded_exit);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->carriers.size(), 1u);
}

TEST(ExitSetProxy, WithProtectionOnTheExitComesUp) {
    struct Case {
        ProbeOutcome proxy;
        std::string answer;
        bool running;
    };
    const Case cases[] = {
        {ProbeOutcome::Reachable, R"({"error_code":null,"ok":true})", true},
        {ProbeOutcome::AuthRejected,
         R"({"detail":"PROXY_AUTH_REJECTED","error_code":"PROXY_AUTH_REJECTED","ok":false})", false},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig(true, true);
        // Set before the command, because with protection on the command itself brings the exit up
        // and probes it.
        rig.net->proxy_outcome->set(c.proxy);
        EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}})), c.answer);
        // Stored either way; only the engine depends on the upstream.
        EXPECT_EQ(rig.secret("proxy.json"), R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})");
        // The engine object exists even after a refused proxy, so whether it runs has to be asked
        // separately.
        ASSERT_TRUE(rig.core->engine);
        EXPECT_EQ(rig.core->engine->state().is_running(), c.running);
    }
}

// The first probe through the engine port unanswered, the rest as the fake
// network it copies says.
struct SilentOnce final : FakeNetwork {
    // Copies the given network, so that apart from the one silent probe it answers with the same
    // settings.
    explicit SilentOnce(const FakeNetwork& answers) : FakeNetwork(answers) {}
    LocalProbe probe_local(std::uint16_t port, bool over_ipv6) override {
        // Only an IPv4 probe uses up the silence. An IPv6 probe goes to the base class, so the
        // silence still waits for the next IPv4 one.
        if (!over_ipv6 && silent) {
            silent = false;
            // The base class isn't called on this branch, so the probe is counted here to keep the
            // total right.
            ++*probe_calls;
            return {};
        }
        return FakeNetwork::probe_local(port, over_ipv6);
    }
    bool silent = true;
};

// With protection on, a new exit replaces the one in use only once it came
// up: a proxy refused by its direct probe leaves the running engine as it
// was; a link or key file that fails its trial in the engine leaves the old
// exit stored, loaded and running again.
TEST(ExitSetProxy, AnExitInUseIsReplacedOnlyByOneThatCameUp) {
    // The steps below share one rig and build on each other: each failed replacement must leave
    // the first proxy in place, which is then what the next attempt tries to replace.
    testing::ExitCmdRig rig(true, true);
    const std::string old_secret = R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})";
    ASSERT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}})),
              R"({"error_code":null,"ok":true})");
    ASSERT_TRUE(rig.core->engine && rig.core->engine->state().is_running());
    // Kept to tell an engine left alone from one that was stopped and started again.
    const std::uint32_t pid = rig.core->engine->state().pid;
    const std::string record = slurp(rig.state("exit.json"));

    // Holds for each failed replacement. It doesn't compare the pid or the whole record, because a
    // trial in the engine stops the old exit and brings it back, which may change both.
    auto kept = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(rig.secret("proxy.json"), old_secret);
        EXPECT_FALSE(std::filesystem::exists(rig.state("secrets/identity.conf")));
        EXPECT_EQ(ExitRecord::parse(slurp(rig.state("exit.json")))->name, "10.0.0.2:1080");
        ASSERT_TRUE(rig.core->loaded_exit);
        EXPECT_EQ(exit::exit_name(*rig.core->loaded_exit), "10.0.0.2:1080");
        EXPECT_EQ(rig.core->exit_record.name, "10.0.0.2:1080");
        EXPECT_TRUE(rig.core->engine->state().is_running());
    };

    rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
    EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy,
                                {{"url", "http://proxy.example:3128"}, {"user", "bob"}, {"pass", "wrong"}})),
              R"({"detail":"PROXY_AUTH_REJECTED","error_code":"PROXY_AUTH_REJECTED","ok":false})");
    kept("refused proxy");
    // A refused proxy fails its direct probe before the engine is touched, so the process and the
    // record must be exactly the same as before.
    EXPECT_EQ(rig.core->engine->state().pid, pid);
    EXPECT_EQ(slurp(rig.state("exit.json")), record);
    EXPECT_TRUE(has_line(rig.log_text(),
                         "exit: new channel proxy.example:3128 not taken (PROXY_AUTH_REJECTED); the current one stays"))
        << rig.log_text();
    // Put back before the next step, since the old proxy has to answer when it returns to the
    // engine after the link's trial.
    rig.net->proxy_outcome->set(ProbeOutcome::Reachable);

    // Silent for the link's own trial only: the current channel, back in
    // the engine, answers as before.
    rig.core->network = std::make_shared<SilentOnce>(*rig.net);
    EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", kLink}})),
              R"({"detail":"TUNNEL_NO_ANSWER","error_code":"PROXY_UNREACHABLE","ok":false})");
    kept("silent link");
    // Back to the ordinary fake network, so that the key file fails for its own reason.
    rig.core->network = rig.net;

    // No path answers on the canned network.
    EXPECT_EQ(answer_of(rig.ask(Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}})),
              R"({"error_code":"PROXY_UNREACHABLE","expires":null,"name":null,"ok":false})");
    // The refused key's name and expiry are left out of the answer here because the old exit
    // stays, and no identity.conf may remain from the trial.
    kept("key file without a path");

    // The link that failed before is now accepted, so the earlier failure left nothing behind that
    // blocks it. The answer has no "tried" field because the engine has really tried it.
    EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", kLink}})), R"({"error_code":null,"ok":true})");
    EXPECT_EQ(rig.secret("proxy.json"), R"({"url":")" + kLink + R"(","user":null,"pass":null})");
    EXPECT_EQ(ExitRecord::parse(slurp(rig.state("exit.json")))->name, "Osaka");
    EXPECT_TRUE(std::holds_alternative<Tunnel>(*rig.core->loaded_exit));
    EXPECT_TRUE(rig.core->engine->state().is_running());
}

TEST(ExitSetProxy, ABusyEnginePortIsNamedInTheDetail) {
    testing::ExitCmdRig rig(true, true);
    // Holds the engine's port for the whole test; the descriptor is closed when the test ends.
    os::Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address are turned into network byte order, as the socket calls require. The
    // loopback address is enough, since that is where the engine's port is taken.
    a.sin_port = htons(rig.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held.get(), 1), 0);
    EXPECT_EQ(answer_of(rig.ask(Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}})),
              R"({"detail":"PORT_UNAVAILABLE","error_code":"CONFIG_INVALID","ok":false})");
    EXPECT_TRUE(has_line(rig.log_text(), "engine: start failed on proxy: PORT_UNAVAILABLE")) << rig.log_text();
    // The exit was good and only the port was in the way, so it stays stored for a later start.
    EXPECT_EQ(rig.secret("proxy.json"), R"({"url":"socks5://10.0.0.2:1080","user":null,"pass":null})");
}

TEST(ExitImportKey, WithProtectionOnNoPathAnswersOnTheCannedNetwork) {
    // No other exit is in use here. That is why the key file stays stored although no path
    // answers, and the answer names it, unlike when a working exit would be replaced.
    testing::ExitCmdRig rig(true, true);
    testing::EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.ask(Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}})),
              R"({"error_code":"PROXY_UNREACHABLE","expires":"2026-12","name":"Tokyo","ok":false})");
    EXPECT_TRUE(has_line(rig.log_text(), "exit: nothing answered on any path")) << rig.log_text();
    EXPECT_EQ(rig.secret("identity.conf"), key_file_for());
    EXPECT_FALSE(rig.core->pending);
    std::vector<int> percents;
    while (auto e = events.next(std::chrono::milliseconds(200))) {
        if (e->event == "progress") percents.push_back(e->payload["percent"].get<int>());
    }
    // The progress runs to 90 although the exit doesn't come up: the steps follow the accepted
    // key, not the result of the trial.
    EXPECT_EQ(percents, (std::vector<int>{10, 30, 50, 90}));
}

TEST(ExitCommands, FailedWritesAnswerTheSystemFailureWithoutAState) {
    struct Case {
        const char* what;
        Command cmd;
        json args;
        bool secrets_blocked;  // else exit.json is blocked
    };
    const Case cases[] = {
        {"proxy secret", Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}}, true},
        {"proxy record", Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}}, false},
        {"key secret", Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}}, true},
        {"key record", Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}}, false},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig;
        if (c.secrets_blocked) {
            // A plain file can't hold entries, so writing any secret below it fails.
            spit(rig.state("secrets"), "a file where the folder goes");
        } else {
            // A folder in the place of exit.json lets the secret be written but makes the record's
            // write fail, which tests the second step on its own.
            std::filesystem::create_directories(rig.state("exit.json"));
        }
        testing::EventReader events(*rig.hub);
        auto got = rig.ask(c.cmd, c.args);
        // Unlike a refusal, a write that fails on the system side fails the whole call, so there
        // is no result to read an "ok" from.
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_EQ(got.error().code, ErrorCode::DaemonNotRunning) << c.what;
        const std::string detail = got.error().detail.value_or("");
        // The detail has the form of a code, a colon and a text. It must describe the failure
        // without quoting the key file being written.
        EXPECT_NE(detail.find(": "), std::string::npos) << detail;
        EXPECT_EQ(detail.find(key_file_for()), std::string::npos);
        EXPECT_FALSE(rig.core->loaded_exit) << c.what;
        // Other events may come, but clients must not be told of a new state when the command
        // failed.
        while (auto e = events.next(std::chrono::milliseconds(200))) {
            EXPECT_NE(e->event, "state.changed") << c.what;
        }
        if (!c.secrets_blocked) {
            // The record in memory already has the new kind when its write fails, while the exit
            // itself isn't loaded.
            EXPECT_EQ(rig.core->exit_record.kind, c.cmd == Command::ExitSetProxy ? ExitKind::Proxy : ExitKind::Key);
        }
    }
}

TEST(ExitCommands, SecretsStayOutOfLogStatusAndState) {
    testing::ExitCmdRig rig;
    // This URL is refused and carries the password both inside itself and as a separate field. The
    // call still counts as ok, since a refusal is an ordinary result.
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", "gopher://bob:" + std::string(testing::kProxyPass) + "@h:1"},
                                                {"pass", testing::kProxyPass}})
                    .ok());
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", "http://proxy.example:3128"},
                                                {"user", "bob"},
                                                {"pass", testing::kProxyPass}})
                    .ok());
    ASSERT_TRUE(rig.ask(Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}}).ok());
    // Forced, so the status file is there and up to date after the commands above.
    rig.core->write_engine_status(true);
    const std::string texts[] = {rig.log_text(), slurp(rig.state("engine-status.json")),
                                 rig.core->build_state(Language::En).to_value().dump()};
    for (const auto& text : texts) {
        // An empty text would pass the searches below without proving anything.
        ASSERT_FALSE(text.empty());
        // The field name "PrivateKey" is searched for as well, because it would give away a copied
        // piece of the key file even if the value were cut.
        for (const std::string& secret : {std::string(testing::kProxyPass), std::string(testing::kKeyPriv),
                                         std::string(testing::kKeyPsk), std::string("PrivateKey")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    }
}

TEST(ExitListRoutes, RowsOfTheStoredExit) {
    {
        SCOPED_TRACE("nothing stored, no receipt");
        testing::ExitCmdRig rig(false);
        EXPECT_EQ(answer_of(rig.ask(Command::ExitListRoutes)), "[]");
    }
    {
        SCOPED_TRACE("a key file on its chosen route");
        testing::ExitCmdRig rig;
        rig.net->nic = "en0";
        ASSERT_TRUE(rig.ask(Command::ExitImportKey, {{"path", "k.conf"}, {"content", key_file_for()}}).ok());
        // Mode and speeds are set by hand, because with protection off the import tries no path
        // and so measures nothing.
        rig.core->exit_record.mode = "system";
        // A speed of 0 means the route didn't answer and gets no row. Of the six routes named here
        // only direct and system are left.
        rig.core->exit_record.speeds = "direct=900,system=500,hy2-direct=0,hy2=0,tcp-direct=0,tcp=0";
        rig.core->latency_ms = 38;
        auto idle = rig.ask(Command::ExitListRoutes);
        ASSERT_TRUE(idle.ok());
        std::vector<std::string> routes;
        for (const auto& row : *idle) {
            routes.push_back(row["route"]);
            // The recorded mode alone doesn't make a route current; that also takes a running
            // engine.
            EXPECT_FALSE(row["current"].get<bool>());
        }
        EXPECT_EQ(routes, (std::vector<std::string>{"direct", "system"}));
        rig.run_engine();
        rig.core->latency_ms = 38;  // what the start's probe would have found
        auto running = rig.ask(Command::ExitListRoutes);
        ASSERT_TRUE(running.ok());
        ASSERT_EQ(running->size(), 2u);
        EXPECT_FALSE((*running)[0]["current"].get<bool>());
        // With the engine running, the recorded mode decides: "system" is current although
        // "direct" is the faster one.
        EXPECT_TRUE((*running)[1]["current"].get<bool>());
        EXPECT_EQ((*running)[1]["latency_ms"], 38);
    }
    {
        SCOPED_TRACE("a proxy's latency only while the engine runs");
        testing::ExitCmdRig rig;
        ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", "socks5://10.0.0.2:1080"}}).ok());
        // A leftover value from an earlier run must not be shown: the expected row has null for
        // the latency and false for reliable.
        rig.core->latency_ms = 38;
        EXPECT_EQ(answer_of(rig.ask(Command::ExitListRoutes)),
                  R"([{"current":false,"kbps_up":0,"latency_ms":null,"reliable":false,"route":"proxy"}])");
        rig.run_engine();
        // Set after the start, as in the block above, since the start's own probe would replace an
        // earlier value.
        rig.core->latency_ms = 38;
        EXPECT_EQ(answer_of(rig.ask(Command::ExitListRoutes)),
                  R"([{"current":true,"kbps_up":0,"latency_ms":38,"reliable":true,"route":"proxy"}])");
    }
}

// A path of a megabyte, as each input form names it: every log line stays
// short, and says how long the path was.
TEST(ExitImportKey, AHugePathIsLoggedCut) {
    // The path has 1048576 letters after the 13 characters of the folder, far more than a log line
    // should hold.
    const std::string path = "/Users/alice/" + std::string(1 << 20, 'a');
    // The first two forms fail because no such file can be read, the third because its entry has
    // no content. Both failures name the path, so both messages need the cut.
    const json forms[] = {{{"path", path}}, {{"paths", {path}}}, {{"files", {{{"path", path}}}}}};
    for (const auto& args : forms) {
        testing::ExitCmdRig rig;
        EXPECT_EQ(answer_of(rig.ask(Command::ExitImportKey, args)),
                  R"({"error_code":"KEY_NAME_INVALID","expires":null,"name":null,"ok":false})")
            << args.begin().key();
        // The limit applies to the whole log, so one uncut copy of the path anywhere would break
        // it. Failure messages print only the first 600 characters for the same reason.
        const std::string log = rig.log_text();
        EXPECT_LT(log.size(), 4096u) << args.begin().key();
        EXPECT_NE(log.find("import_key: "), std::string::npos) << log.substr(0, 600);
        EXPECT_NE(log.find(" bytes]\n"), std::string::npos) << log.substr(0, 600);
    }
}

}  // namespace
}  // namespace vorlo
