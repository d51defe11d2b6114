/*
 * Runs a real server on a Unix socket inside the test process and checks three views of it
 * together: the frames a client reads back, the calls the handler records, and the lines the log
 * holds. The fixture's path, handler, hub, log and policy are shared state. A test that needs its
 * own handler or hub assigns it before start(), because that is when the server is handed its
 * services. Connections are numbered in the order they are taken, so the "rpc #n" a test waits for
 * depends on the order in which it creates its clients.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>

#include "daemon-macos/rpc/rpc_server.hpp"
#include "server_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/test_user.hpp"

using namespace vorlo;
using vorlo::testing::eventually;
using namespace vorlo::test;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(ServerTest, StartCreatesFolderSocketModeAndStopRemovesIt) {
    ::umask(022);
    start();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The umask of 022 alone would leave a bound socket at 0755, so 0666 shows that the server
    // sets the mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The 15-byte form of the name, once the thread has set it.
    EXPECT_TRUE(eventually([] { return thread_named("vasteld-rpc-acc"); }));
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    server->stop();  // harmless
    EXPECT_FALSE(Client(path).connected());
}

TEST_F(ServerTest, StartFailsWhenFolderCannotBeMade) {
    // A regular file stands where the socket's folder would have to be, so creating the folder
    // fails even for root, which a read-only folder would not ensure.
    std::ofstream(dir + "/file") << "x";
    path = dir + "/file/main.sock";
    auto s = RpcServer::start(config(policy));
    // The failure has to come back as an empty result; an exception would fail the test before
    // this line.
    ASSERT_FALSE(s);
}

TEST_F(ServerTest, RequestsArgumentsAndRefusalsKeepTheConnection) {
    // Three outcomes are enough to tell the answers apart: an error with a code, a result that is
    // JSON null, and an echo of the arguments exactly as the handler received them.
    handler = std::make_shared<FnHandler>([](const std::string& cmd, const json& args)
                                              -> Result<json, RpcError> {
        if (cmd == "exit.test") return unexpected(RpcError{ErrorCode::ProxyUnreachable, "PROBE_FAILED: timeout"});
        if (cmd == "protect.off") return json(nullptr);
        return json{{"got", args}};
    });
    start();
    // All the cases below share this one connection, so a refusal that closed it would make the
    // next case fail.
    Client c(path);
    ASSERT_TRUE(c.connected());
    struct Case {
        const char* request;
        const char* answer;
    };
    // Missing and null arguments both reach the handler as {}, while an array or a string is
    // refused. Command names are matched with case, so "State.get" is refused. Answers are
    // compared as text, which works because json objects are written in key order: {"b":1,"a":2}
    // comes back as {"a":2,"b":1}.
    const Case cases[] = {
        {R"({"id":5,"cmd":"state.get"})", R"({"id":5,"ok":true,"result":{"got":{}}})"},
        {R"({"id":6,"cmd":"state.get","args":null})", R"({"id":6,"ok":true,"result":{"got":{}}})"},
        {R"({"id":7,"cmd":"state.get","args":[]})",
         R"({"id":7,"ok":false,"error":{"code":"NOT_IMPLEMENTED","detail":"ARGS_NOT_AN_OBJECT"}})"},
        {R"({"id":8,"cmd":"state.get","args":"x"})",
         R"({"id":8,"ok":false,"error":{"code":"NOT_IMPLEMENTED","detail":"ARGS_NOT_AN_OBJECT"}})"},
        {R"({"id":9,"cmd":"state.get","args":{"b":1,"a":2}})", R"({"id":9,"ok":true,"result":{"got":{"a":2,"b":1}}})"},
        {R"({"id":6,"cmd":"exit.delete","args":{}})",
         R"({"id":6,"ok":false,"error":{"code":"NOT_IMPLEMENTED","detail":"COMMAND_NOT_ALLOWED"}})"},
        {R"({"id":10,"cmd":"State.get","args":{}})",
         R"({"id":10,"ok":false,"error":{"code":"NOT_IMPLEMENTED","detail":"COMMAND_NOT_ALLOWED"}})"},
        {R"({"id":11,"cmd":"exit.test","args":{}})",
         R"({"id":11,"ok":false,"error":{"code":"PROXY_UNREACHABLE","detail":"PROBE_FAILED: timeout"}})"},
        {R"({"id":12,"cmd":"protect.off","args":{}})", R"({"id":12,"ok":true,"result":null})"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.call(k.request), k.answer) << k.request;

    auto calls = handler->calls();
    // Nine requests were sent; two had arguments of the wrong type and two named commands that are
    // not allowed, which leaves ids 5, 6, 9, 11 and 12.
    ASSERT_EQ(calls.size(), 5u);  // refusals never reach the handler
    // Client and server live in the same process, so the peer the server identified must be this
    // test itself.
    EXPECT_EQ(calls[0].peer.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(calls[0].peer.uid, ::geteuid());
    EXPECT_EQ(calls[0].peer.exe, std::filesystem::read_symlink("/proc/self/exe").string());

    c.close();
    ASSERT_TRUE(log->wait_for("rpc #1: closed"));
    // The whole log is compared, so this also fixes what is left out: wrong arguments and handler
    // errors add no line, and the whitelist lines do not repeat the command that was sent.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{connected_line(1),
                                                      "rpc #1: command not on the whitelist; refused",
                                                      "rpc #1: command not on the whitelist; refused",
                                                      "rpc #1: closed"}));
}

// A refused client may send one frame, which serves only to find the id to answer with.
TEST_F(ServerTest, RefusedPeerIsAnsweredOnceThenClosed) {
    struct Case {
        std::string first;  // the refused client's first frame
        std::string answer;
    };
    // The id is echoed only when the frame is a request. A response carrying id 41 and a body that
    // is not JSON are both answered with id 0.
    const Case cases[] = {
        {R"({"id":41,"cmd":"state.get","args":{}})",
         R"({"id":41,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})"},
        {R"({"id":41,"ok":true})", R"({"id":0,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})"},
        {"not json", R"({"id":0,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})"},
    };
    // The protected user is someone else.
    start(std::make_shared<UidPolicy>(::geteuid() + 1000));
    int n = 0;
    for (const auto& k : cases) {
        ++n;
        // Each case needs a new client, since the server ends the connection after its single
        // answer.
        Client c(path);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.call(k.first), k.answer);
        EXPECT_TRUE(c.at_end());
    }
    EXPECT_TRUE(handler->calls().empty());
    auto lines = log->lines();
    // One line for each refused connection, with no "connected" or "closed" beside it. The lines
    // are read without waiting, so this relies on a refusal being logged before the client sees
    // its connection end.
    ASSERT_EQ(lines.size(), 3u);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int i = 1; i <= 3; ++i) {
        // The log gets the full reason with uid, pid and program, while the client is told no more
        // than PEER_REFUSED.
        EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)],
                  "rpc #" + std::to_string(i) + ": refused uid " + std::to_string(::geteuid()) + " pid " +
                      std::to_string(::getpid()) + " exe " + exe + ": PEER_UID_MISMATCH: uid " +
                      std::to_string(::geteuid()) + " is not the protected user " +
                      std::to_string(::geteuid() + 1000));
    }
}

// Refused connections use up numbers too: admitted, refused, admitted must be logged as 1, 2 and
// 3, so that a number never points to two connections.
TEST_F(ServerTest, ConnectionNumbersAdvanceForRefusedOnes) {
    start();
    {
        Client a(path);
        ASSERT_EQ(a.call(R"({"id":1,"cmd":"state.get"})").has_value(), true);
    }
    // The policy is switched while the server runs, which works because it is asked again for
    // every new connection.
    policy->refuse = true;
    {
        Client b(path);
        EXPECT_EQ(b.call(R"({"id":2,"cmd":"state.get"})"),
                  R"({"id":2,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})");
    }
    policy->refuse = false;
    Client c(path);
    ASSERT_TRUE(c.call(R"({"id":3,"cmd":"state.get"})").has_value());
    EXPECT_TRUE(log->wait_for(connected_line(3)));
    EXPECT_TRUE(log->wait_for("rpc #2: refused uid " + std::to_string(::geteuid()) + " pid " +
                              std::to_string(::getpid()) + " exe " +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              ": TEST_REFUSED: switched off"));
}

TEST_F(ServerTest, FramingFailuresAreLoggedAndClose) {
    struct Case {
        std::string bytes;
        std::string line;
    };
    // The first case is a bare length header, big-endian: 0x001e8480 is 2,000,000, over the limit
    // of 1,048,576. Its size is passed explicitly because it starts with a NUL. Byte positions in
    // the expected lines count from zero: the complete request before the NUL is 26 bytes long, so
    // the NUL is byte 26, and the repeated "cmd" key ends at byte 30.
    const Case cases[] = {
        {std::string("\x00\x1e\x84\x80", 4), "framing error (frame of 2000000 bytes exceeds 1048576); closed"},
        {body(R"({"event":"x","payload":1})"), "not a request; closed"},
        {body(R"({"id":1,"ok"})"), ""},  // a JSON error; its text varies
        // The client's bytes never reach the log: neither a name it chose nor
        // a broken body holding a password.
        {body(R"({"id":1,"ok":false,"error":{"code":"A\nrpc #9: connected\u007f"}})"),
         "framing error (json: unknown error code for field `code` for field `error`); closed"},
        {body(R"({"id":1,"cmd":"x","pw":"Zq7Pass)"), "framing error (json: malformed at byte 30); closed"},
        // A member named twice, or bytes after a NUL: refused, never served,
        // and the repeated name stays out of the log.
        {body(R"({"id":1,"cmd":"state.get","cmd":"protect.off","args":{}})"),
         "framing error (json: duplicate_key at byte 30); closed"},
        {body(std::string(R"({"id":1,"cmd":"state.get"})") + '\0' + R"({"id":2,"cmd":"protect.off"})"),
         "framing error (json: malformed at byte 26); closed"},
    };
    start();
    int n = 0;
    for (const auto& k : cases) {
        ++n;
        Client c(path);
        c.send_raw(k.bytes);
        EXPECT_TRUE(c.at_end()) << k.line;
        // One connection is made per case, so the case count is also the connection number. Adding
        // a second client to the loop would break this.
        const std::string tag = "rpc #" + std::to_string(n) + ": ";
        ASSERT_TRUE(log->wait_for(tag + "closed"));
        auto lines = log->lines();
        auto at = std::find(lines.begin(), lines.end(), tag + "closed");
        // Guards the at - 1 below: the reason must stand directly before the "closed" line of the
        // same connection.
        ASSERT_NE(at, lines.begin());
        if (k.line.empty()) {
            EXPECT_EQ((at - 1)->rfind(tag + "framing error (json: ", 0), 0u) << *(at - 1);
        } else {
            EXPECT_EQ(*(at - 1), tag + k.line);
        }
    }
    // Two of the bodies hold a valid command next to the fault, so an empty call list proves that
    // no part of a broken frame was acted on.
    EXPECT_TRUE(handler->calls().empty());
}

TEST_F(ServerTest, SubscribeTwiceRegistersOnce) {
    start();
    Client c(path);
    EXPECT_EQ(c.call(R"({"id":1,"cmd":"subscribe","args":{}})"), R"({"id":1,"ok":true,"result":{"subscribed":true}})");
    EXPECT_EQ(c.call(R"({"id":2,"cmd":"subscribe"})"), R"({"id":2,"ok":true,"result":{"subscribed":true}})");
    // The second subscribe is answered like the first but must not add an entry, or every event
    // would arrive twice.
    EXPECT_EQ(hub->size(), 1u);
    hub->emit("progress", {{"op", "protect.on"}, {"text", "t"}, {"percent", 50}});
    EXPECT_EQ(c.read_body(), R"({"event":"progress","payload":{"op":"protect.on","percent":50,"text":"t"}})");
    // A subscribed connection still serves requests; the next frame is the
    // reply, not a second copy of the event.
    EXPECT_EQ(c.call(R"({"id":3,"cmd":"state.get"})"), R"({"id":3,"ok":true,"result":{"args":{},"cmd":"state.get"}})");
    c.close();
    ASSERT_TRUE(log->wait_for("rpc #1: closed"));
    // Checked without waiting, so the subscription has to be removed before the "closed" line is
    // written.
    EXPECT_EQ(hub->size(), 0u);
}

TEST_F(ServerTest, DeadSubscriberIsDroppedOthersStillReceive) {
    start();
    Client a(path), b(path), c(path);
    for (Client* k : {&a, &b, &c}) ASSERT_TRUE(k->call(R"({"id":1,"cmd":"subscribe"})"));
    ASSERT_EQ(hub->size(), 3u);
    // Close b without letting its thread tidy up first: the hub may see the
    // dead socket before the thread does.
    b.close();
    // Two events, because a write to a closed peer may fail only on a later one; the survivors
    // must get both, in order.
    hub->emit("state.changed", {{"n", 1}});
    hub->emit("state.changed", {{"n", 2}});
    for (Client* k : {&a, &c}) {
        EXPECT_EQ(k->read_body(), R"({"event":"state.changed","payload":{"n":1}})");
        EXPECT_EQ(k->read_body(), R"({"event":"state.changed","payload":{"n":2}})");
    }
    // Gone once its writer failed or its thread saw the end, whichever came first.
    EXPECT_TRUE(eventually([&] { return hub->size() == 2; })) << hub->size();
}

TEST_F(ServerTest, StuckSubscriberIsDroppedWithinTheWriteTimeout) {
    // Queues long enough that only the write limit can drop the stuck one.
    // The limit is long enough that a live reader on a loaded machine is
    // never taken for a stuck one.
    hub = std::make_shared<EventHub>(WriteLimits{.frame_time = 2s, .queued_frames = 100000, .queued_bytes = 1u << 30});
    start();
    Client stuck(path), live(path);
    ASSERT_TRUE(stuck.call(R"({"id":1,"cmd":"subscribe"})"));
    ASSERT_TRUE(live.call(R"({"id":1,"cmd":"subscribe"})"));

    // Written by the reader thread and read by the test thread, hence atomic.
    std::atomic<int> received{0};
    std::thread reader([&] {
        while (live.read_body()) ++received;
    });
    // Large enough to fill the stuck client's socket buffer after a few events. With at least 5 ms
    // between events, the 2 s limit covers at most about 400 of them, or 80 MB, which stays far
    // below both queue limits set above.
    const json payload = std::string(200000, 'x');
    int emitted = 0;
    auto began = std::chrono::steady_clock::now();
    // The loop normally ends when the stuck subscriber is dropped; the 60 s only keep a failing
    // run from going on forever, and the size check after it then reports the failure.
    while (hub->size() == 2 && std::chrono::steady_clock::now() - began < 60s) {
        auto t0 = std::chrono::steady_clock::now();
        hub->emit("state.changed", payload);
        ++emitted;
        // Emitting never waits for a subscriber.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(hub->size(), 1u);
    // Sent after the drop, to show that the remaining subscriber is still being served.
    hub->emit("state.changed", 1);
    ++emitted;
    // The stuck client's connection is ended rather than left with a torn frame.
    EXPECT_TRUE(log->wait_for("rpc #1: closed"));
    // The live subscriber got every event.
    EXPECT_TRUE(eventually([&] { return received.load() >= emitted; })) << received.load() << " of " << emitted;
    ::shutdown(live.fd(), SHUT_RDWR);
    // The reader leaves its loop only when read_body() returns nothing, so without the shutdown
    // just before, this join would never return.
    reader.join();
    // The earlier wait accepts more than enough; this exact count also rules out events delivered
    // twice.
    EXPECT_EQ(received.load(), emitted);
}

TEST_F(ServerTest, SecondServerOnSamePathTakesOver) {
    start();
    // The fixed answer "second" tells which of the two servers took a request.
    auto other = std::make_shared<FnHandler>([](const std::string&, const json&) -> Result<json, RpcError> {
        return json("second");
    });
    auto cfg = config(policy);
    cfg.handler = std::make_shared<LockedHandler>(other);
    auto second = RpcServer::start(std::move(cfg));
    ASSERT_TRUE(second) << second.error();
    {
        Client c(path);
        EXPECT_EQ(c.call(R"({"id":1,"cmd":"state.get"})"), R"({"id":1,"ok":true,"result":"second"})");
    }
    // Stopping the first server leaves the second one's socket alone.
    server->stop();
    ASSERT_TRUE(std::filesystem::exists(path));
    {
        Client c(path);
        EXPECT_EQ(c.call(R"({"id":2,"cmd":"state.get"})"), R"({"id":2,"ok":true,"result":"second"})");
    }
    (*second)->stop();
    // Now the socket does belong to the server being stopped, so it is removed.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Connections outlive the server object: stop() returns while a request is still running, and the
// connection threads keep the services alive until the clients leave.
TEST_F(ServerTest, StopWithLiveConnectionsInsideTheHandler) {
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    std::atomic<bool> first{true};
    handler = std::make_shared<FnHandler>([&](const std::string&, const json&) -> Result<json, RpcError> {
        // Only the first call blocks; the exchange lets later ones, such as the idle client's,
        // return at once.
        if (first.exchange(false)) {
            entered.set_value();
            release_f.wait();
        }
        return json("done");
    });
    // Weak pointers show when the last owner is gone without being owners themselves.
    std::weak_ptr<FnHandler> watch = handler;
    std::weak_ptr<MemoryLog> watch_log = log;
    start();
    Client busy(path), idle(path), sub(path);
    // Subscribing is not passed to the handler. If it were, this call would take the one blocking
    // turn and the test would hang here.
    ASSERT_TRUE(sub.call(R"({"id":1,"cmd":"subscribe"})"));
    busy.send_body(R"({"id":1,"cmd":"state.get"})");
    // Without this wait, stop() could run before the request has entered the handler, and the case
    // under test would not occur.
    entered.get_future().wait();

    // The daemon shuts down and lets go of everything while a request is
    // still inside the handler and two more clients are connected.
    server->stop();
    server.reset();
    handler.reset();
    hub.reset();
    log.reset();
    policy.reset();

    release.set_value();
    EXPECT_EQ(busy.read_body(), R"({"id":1,"ok":true,"result":"done"})");
    // An already open connection still takes new requests after stop().
    EXPECT_EQ(idle.call(R"({"id":2,"cmd":"state.get"})"), R"({"id":2,"ok":true,"result":"done"})");
    // The test has given up its own reference, so the handler can only be alive because connection
    // threads hold it.
    EXPECT_FALSE(watch.expired());
    busy.close();
    idle.close();
    sub.close();
    // The last connection thread lets go of the services as it ends.
    EXPECT_TRUE(eventually([&] { return watch.expired() && watch_log.expired(); }));
}

namespace {

// Threads of this process named for a connection ("vasteld-rpc-{n}", the
// accept thread left out).
std::size_t connection_threads() {
    std::size_t n = 0;
    // Linux lists one entry per thread here, with the thread's name in "comm", cut to 15 bytes.
    // The prefix takes 12 of them, so long connection numbers are shortened but still match.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread that ends between the listing and this read leaves the name empty, and so is
        // not counted.
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm.rfind("vasteld-rpc-", 0) == 0 && comm != "vasteld-rpc-acc") ++n;
    }
    return n;
}

}  // namespace

// Threads of ended connections wait for the next ones, but only a few, and
// none outlives the server.
TEST_F(ServerTest, FewConnectionThreadsWaitAndNoneOutlivesTheServer) {
    start();
    {
        std::vector<std::unique_ptr<Client>> open;
        for (int i = 0; i < 8; ++i) {
            open.push_back(std::make_unique<Client>(path));
            ASSERT_TRUE(open.back()->call(R"({"id":1,"cmd":"state.get"})"));
        }
        EXPECT_GE(connection_threads(), 8u);  // served at once, each on its own
    }
    // Leaving the block closed all eight clients at once; at most four of their threads may stay
    // to wait.
    EXPECT_TRUE(eventually([] { return connection_threads() <= 4; })) << connection_threads();
    // One after the other this time: if every connection left a thread behind, the count would
    // pass 20.
    for (int i = 0; i < 20; ++i) {
        Client c(path);
        ASSERT_TRUE(c.call(R"({"id":2,"cmd":"state.get"})")) << i;
    }
    EXPECT_TRUE(eventually([] { return connection_threads() <= 4; })) << connection_threads();
    // No client is connected any more, so the threads left are waiting ones, and stopping must
    // wake and end them.
    server->stop();
    EXPECT_TRUE(eventually([] { return connection_threads() == 0; })) << connection_threads();
}

TEST_F(ServerTest, ThrowingHandlerAnswersAndServesOn) {
    handler = std::make_shared<FnHandler>([](const std::string& cmd, const json&) -> Result<json, RpcError> {
        if (cmd == "health.run") throw std::runtime_error("boom");
        return json(1);
    });
    start();
    Client c(path);
    // The text of the exception, "boom", is not passed on to the client; the second call then
    // shows that the same connection survived it.
    EXPECT_EQ(c.call(R"({"id":1,"cmd":"health.run"})"),
              R"({"id":1,"ok":false,"error":{"code":"INTERNAL_ERROR","detail":"HANDLER_FAILED"}})");
    EXPECT_EQ(c.call(R"({"id":2,"cmd":"state.get"})"), R"({"id":2,"ok":true,"result":1})");
}

// A child process connects with the groups it is given; the answer's body.
namespace {

std::string answer_from_child(const std::string& path, gid_t egid, const std::vector<gid_t>& groups,
                              std::optional<vorlo::testing::RealSaved> real_saved) {
    vorlo::testing::PeerClient peer(path, ::geteuid(), egid, {groups.begin(), groups.end()}, real_saved);
    // Failures are turned into text that matches neither expected answer, so the case fails with a
    // readable message.
    if (peer.fd() < 0) return "connect failed";
    // Client gets a descriptor of its own, while peer keeps the one it opened.
    Client c(::dup(peer.fd()));
    return c.call(R"({"id":77,"cmd":"state.get","args":{}})").value_or("no answer");
}

}  // namespace

TEST_F(ServerTest, FencedPeersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
    const gid_t install = 4242, plain = 4343;
    // The protected user is root, the same uid the child connects with, so the uid check passes in
    // every case and the groups alone decide.
    start(std::make_shared<UidPolicy>(0, install));
    const std::string refused = R"({"id":77,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})";
    struct Case {
        gid_t egid;
        std::vector<gid_t> groups;
        std::optional<vorlo::testing::RealSaved> real_saved;
        bool admitted;
    };
    const Case cases[] = {
        {install, {plain}, std::nullopt, false},          // effective group is the install group
        {plain, {plain, install}, std::nullopt, false},   // member of it
        // A setgid program that switched its effective group away before
        // connecting, and can switch back once connected.
        {plain, {plain}, vorlo::testing::RealSaved{install, plain}, false},
        {plain, {plain}, vorlo::testing::RealSaved{plain, install}, false},
        {plain, {plain}, std::nullopt, true},
        {plain, {}, std::nullopt, true},
    };
    for (const auto& k : cases) {
        std::string got = answer_from_child(path, k.egid, k.groups, k.real_saved);
        if (k.admitted) {
            EXPECT_EQ(got, R"({"id":77,"ok":true,"result":{"args":{},"cmd":"state.get"}})") << k.egid;
        } else {
            EXPECT_EQ(got, refused) << k.egid;
        }
    }
    const auto lines = log->lines();
    // Four of the six cases are refused. The next line separates out the two found through the
    // real or saved group, since the effective and supplementary groups of those peers look
    // harmless.
    EXPECT_EQ(lines_with(lines, ": PEER_FENCED: "), 4u);
    EXPECT_EQ(lines_with(lines, " holds the install group 4242 as a real or saved group"), 2u);
}
