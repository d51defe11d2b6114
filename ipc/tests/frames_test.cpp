/*
 * Tests the framed messages of the socket protocol: a four-byte length, then a JSON body that
 * decodes to a Request, a Response or an EventFrame. Some tests decode and write records in
 * memory; the others send bytes through a Pair of connected sockets and check what read_frame
 * returns. The limits on size, nesting, repeated members and time are tried just inside and just
 * outside. Where a body may outgrow the socket buffer, a second thread writes while the test
 * reads, and it is joined before the sockets close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "base/fail.hpp"
#include "ipc/frames.hpp"
#include "os/thread.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using nlohmann::json;

namespace {

// Both ends of a connected stream socket.
struct Pair {
    // -1 marks an end that is closed. close_a may be called early to give the reader an end of
    // file, and the destructor then leaves that end alone.
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        close_a();
        if (b >= 0) ::close(b);
    }
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
};

// Writes the length with its highest byte first: 1048577 is 0x00100001 and becomes 00 10 00 01.
// The count need not match the bytes that follow, which lets tests announce a false length.
std::string header(std::uint32_t n) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(n >> 24);
    h[1] = static_cast<char>(n >> 16);
    h[2] = static_cast<char>(n >> 8);
    h[3] = static_cast<char>(n);
    return h;
}

std::string frame(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

void put(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from the offset reached. A
        // failed assertion leaves this helper but not the test that called it.
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        ASSERT_GT(w, 0);
        off += static_cast<std::size_t>(w);
    }
}

// Reads everything the peer wrote until it closes.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // End of file and a read error both stop the loop, so the writing end must be closed first
        // or the read keeps waiting.
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// json::parse throws on malformed text, so the cases passed here must be valid JSON; it also keeps
// the last of two repeated members.
Result<Frame> decode(const char* text) { return Frame::from_value(json::parse(text)); }

}  // namespace

TEST(FrameDecode, Cases) {
    enum Kind { Req, Resp, Ev, Fail };
    struct Case {
        const char* body;
        Kind kind;
        const char* rewritten;  // the decoded record written back, when it decodes
    };
    // The rows show how a kind is chosen: event is looked at before cmd, and a request or response
    // needs an unsigned id. Written back, absent args become {}, a null result or error
    // disappears, and unknown members are dropped. The id 18446744073709551615 is the largest
    // 64-bit value and must survive unrounded.
    const Case cases[] = {
        {R"({"event":"x","payload":1,"cmd":"state.get"})", Ev, R"({"event":"x","payload":1})"},
        {R"({"cmd":"state.get","id":7})", Req, R"({"id":7,"cmd":"state.get","args":{}})"},
        {R"({"id":7,"ok":true,"result":null})", Resp, R"({"id":7,"ok":true})"},
        {R"({"id":1,"id":2,"cmd":"x"})", Req, R"({"id":2,"cmd":"x","args":{}})"},
        {R"({"id":3,"cmd":"a","args":{"z":1,"a":[true]},"extra":0})", Req, R"({"id":3,"cmd":"a","args":{"a":[true],"z":1}})"},
        {R"({"id":9,"ok":false,"error":{"code":"NOT_IMPLEMENTED"}})", Resp,
         R"({"id":9,"ok":false,"error":{"code":"NOT_IMPLEMENTED","detail":null}})"},
        {R"({"id":9,"ok":false,"error":null})", Resp, R"({"id":9,"ok":false})"},
        {R"({"id":18446744073709551615,"ok":true,"result":{"b":1,"a":2}})", Resp,
         R"({"id":18446744073709551615,"ok":true,"result":{"a":2,"b":1}})"},
        {R"({"event":"e","payload":null})", Ev, R"({"event":"e","payload":null})"},
        {R"({"cmd":"state.get"})", Fail, nullptr},
        {R"({"id":-1,"cmd":"x"})", Fail, nullptr},
        {R"({"id":1.5,"cmd":"x"})", Fail, nullptr},
        {R"({"id":"1","cmd":"x"})", Fail, nullptr},
        {R"({"id":1,"cmd":5})", Fail, nullptr},
        {R"({"event":"x"})", Fail, nullptr},
        {R"({"event":3,"payload":1})", Fail, nullptr},
        {R"({"id":1,"ok":"yes"})", Fail, nullptr},
        {R"({"id":1})", Fail, nullptr},
        {R"({"id":1,"ok":false,"error":{"code":"not_implemented"}})", Fail, nullptr},
        {R"({"id":1,"ok":false,"error":{"code":"OFFLINE","detail":7}})", Fail, nullptr},
        {R"("hello")", Fail, nullptr},
        {R"(42)", Fail, nullptr},
        {R"([])", Fail, nullptr},
    };
    for (const auto& c : cases) {
        auto f = decode(c.body);
        if (c.kind == Fail) {
            EXPECT_FALSE(f) << c.body;
            continue;
        }
        ASSERT_TRUE(f) << c.body << ": " << f.error();
        std::string text;
        // Each accessor is tested before it is followed, so a frame decoded as another kind fails
        // the case instead of dereferencing null.
        switch (c.kind) {
            case Req: ASSERT_TRUE(f->request()) << c.body; text = f->request()->to_text(); break;
            case Resp: ASSERT_TRUE(f->response()) << c.body; text = f->response()->to_text(); break;
            case Ev: ASSERT_TRUE(f->event()) << c.body; text = f->event()->to_text(); break;
            case Fail: break;
        }
        EXPECT_EQ(text, c.rewritten) << c.body;
    }
}

namespace {

Result<int, Fail> read_receipt(bool present) {
    if (!present) return unexpected(Fail("NOT_INSTALLED", "/Library/Brenmoor/install.json"));
    return 7;
}

// A command handler's shape: a failure inside it passes straight up.
Result<json, RpcError> handler(bool present) {
    // On failure the macro returns from handler, turning the Fail into the RpcError of this
    // function's return type; on success port holds the value.
    VORLO_TRY(int port, read_receipt(present));
    return json{{"port", port}};
}

}  // namespace

TEST(RpcErrorOfFail, IsInternalWithTheFailuresDisplay) {
    const RpcError e(Fail("FILE_WRITE_FAILED", "/etc/pf.conf: Permission denied (os error 13)"));
    // A Fail carries no ErrorCode, so the conversion uses DaemonNotRunning and puts the failure's
    // code and text into detail, joined by a colon and a space.
    EXPECT_EQ(e, (RpcError{ErrorCode::DaemonNotRunning,
                           "FILE_WRITE_FAILED: /etc/pf.conf: Permission denied (os error 13)"}));
    auto failed = handler(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(Response::failure(3, failed.error()).to_text(),
              R"({"id":3,"ok":false,"error":{"code":"DAEMON_NOT_RUNNING","detail":"NOT_INSTALLED: /Library/Brenmoor/install.json"}})");
    EXPECT_EQ(*handler(true), (json{{"port", 7}}));
}

TEST(FrameDecode, RequestWithoutArgsReadsNull) {
    auto f = decode(R"({"cmd":"state.get","id":7})");
    ASSERT_TRUE(f && f->request());
    // In memory, absent args stay null; they become an empty object only when the request is
    // written.
    EXPECT_TRUE(f->request()->args.is_null());
    EXPECT_EQ(f->request()->id, 7u);
}

TEST(FrameWrite, RecordsInDeclaredOrder) {
    // These records have a fixed member order, while the members inside payload come out sorted,
    // as op, percent and text do below.
    EXPECT_EQ((RpcError{ErrorCode::NotImplemented, std::nullopt}).to_text(), R"({"code":"NOT_IMPLEMENTED","detail":null})");
    EXPECT_EQ(Response::failure(4, {ErrorCode::PermissionDenied, "PEER_REFUSED"}).to_text(),
              R"({"id":4,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})");
    // The daemon writes a handler's null result; a reader treats it as absent.
    EXPECT_EQ(Response::success(1, nullptr).to_text(), R"({"id":1,"ok":true,"result":null})");
    EXPECT_EQ((EventFrame{"progress", {{"percent", 5}, {"op", "protect.on"}, {"text", "…"}}}).to_text(),
              R"({"event":"progress","payload":{"op":"protect.on","percent":5,"text":"…"}})");
}

TEST(FrameStream, RoundTripOverSocket) {
    // Three frames are queued before any is read, so the length prefix alone must separate them.
    // They are small enough for the socket to hold without a second thread.
    Pair p;
    Response r = Response::success(12, {{"k", "值"}});
    ASSERT_TRUE(rpc::write_frame(p.a, r));
    EventFrame ev{"state.changed", {{"light", "off"}}};
    ASSERT_TRUE(rpc::write_frame(p.a, ev));
    Request q{3, "state.get", nullptr};
    ASSERT_TRUE(rpc::write_frame(p.a, q));

    auto f1 = rpc::read_frame(p.b);
    ASSERT_TRUE(f1 && f1->response());
    EXPECT_EQ(*f1->response(), r);
    auto f2 = rpc::read_frame(p.b);
    ASSERT_TRUE(f2 && f2->event());
    EXPECT_EQ(*f2->event(), ev);
    auto f3 = rpc::read_frame(p.b);
    ASSERT_TRUE(f3 && f3->request());
    // The request went out with null args, which are written as {}, so it cannot be compared whole
    // with q.
    EXPECT_EQ(f3->request()->args, json::object());
}

TEST(FrameStream, ReadFailures) {
    struct Case {
        std::string bytes;  // written, then the writer closes
        FrameError::Kind kind;
        std::string text;
        // False only for the first case, where the peer closed between frames; a close inside a
        // frame is an Io error instead.
        bool started = true;  // some byte of the frame had arrived
    };
    // The two NUL bytes need an explicit length, or the string would be empty. The TooLarge cases
    // send no body at all, so they must be refused from the header alone. In the cut-off password
    // case the body has 28 bytes and the offset names the last of them, 27, without quoting its
    // content.
    const Case cases[] = {
        {"", FrameError::Kind::Closed, "connection closed", false},
        {std::string("\0\0", 2), FrameError::Kind::Io, "io: unexpected end of file"},
        {header(10) + "{}", FrameError::Kind::Io, "io: unexpected end of file"},
        {header(1048577), FrameError::Kind::TooLarge, "frame of 1048577 bytes exceeds 1048576"},
        {header(0xFFFFFFFFu), FrameError::Kind::TooLarge, "frame of 4294967295 bytes exceeds 1048576"},
        // A refused body is named by the refusal and its offset only.
        {header(0), FrameError::Kind::Json, "json: malformed at byte 0"},
        {header(5) + "{} {}", FrameError::Kind::Json, "json: malformed at byte 3"},
        {header(3) + "\"\xff\"", FrameError::Kind::Json, "json: malformed at byte 1"},
        {frame(R"({"id":1,"cmd":"x","pw":"Zq7P)"), FrameError::Kind::Json, "json: malformed at byte 27"},
        {frame(std::string(kMaxFrameDepth + 1, '[')), FrameError::Kind::Json, "json: too_deep at byte 16"},
        {header(7) + "\"hello\"", FrameError::Kind::Json, "json: invalid type: expected an object"},
        {header(13) + R"({"cmd":"a.b"})", FrameError::Kind::Json, "json: missing field `id`"},
        {frame(R"({"id":1,"ok":false,"error":{"code":"Zq7Pass/x"}})"), FrameError::Kind::Json,
         "json: unknown error code for field `code` for field `error`"},
    };
    for (const auto& c : cases) {
        Pair p;
        put(p.a, c.bytes);
        // Closing turns a short frame into an end of file for the reader.
        p.close_a();
        auto f = rpc::read_frame(p.b);
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error().kind, c.kind) << c.text;
        EXPECT_EQ(f.error().text(), c.text);
        EXPECT_EQ(f.error().started, c.started) << c.text;
    }
}

TEST(FrameStream, RepeatedMembersLastWinsOrAreRefused) {
    const std::string body = R"({"id":1,"ok":true,"result":{"light":"off","light":"blocked"}})";
    {
        Pair p;
        put(p.a, frame(body));
        auto f = rpc::read_frame(p.b);
        ASSERT_TRUE(f && f->response());
        // By default the later value replaces the earlier one.
        EXPECT_EQ(*f->response()->result, json::parse(R"({"light":"blocked"})"));
    }
    Pair p;
    put(p.a, frame(body));
    // Refuse names the repeated member, which is text chosen by the peer; RefuseUnnamed, in the
    // next test, gives a code and an offset instead.
    auto f = rpc::read_frame(p.b, os::Deadline::never(), rpc::RepeatedKeys::Refuse);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "json: duplicate field `light`");
    EXPECT_TRUE(f.error().started);
}

TEST(FrameStream, ARepeatedMemberRefusedWithoutItsName) {
    Pair p;
    put(p.a, frame(R"({"id":1,"cmd":"state.get","cmd":"protect.off","args":{}})"));
    auto f = rpc::read_frame(p.b, os::Deadline::never(), rpc::RepeatedKeys::RefuseUnnamed);
    ASSERT_FALSE(f);
    // Byte 30 is the closing quote of the second "cmd": the key is refused as soon as it has been
    // read, before its value.
    EXPECT_EQ(f.error().text(), "json: duplicate_key at byte 30");
}

// Bytes after a NUL are never read past: the body is refused in every mode.
TEST(FrameStream, ANulInTheBodyIsRefused) {
    // The JSON before the NUL takes bytes 0 to 25 and would be a valid request on its own, so the
    // NUL is at byte 26.
    const std::string body = std::string(R"({"id":1,"cmd":"state.get"})") + '\0' + "junk";
    for (auto mode : {rpc::RepeatedKeys::LastWins, rpc::RepeatedKeys::Refuse, rpc::RepeatedKeys::RefuseUnnamed}) {
        Pair p;
        put(p.a, frame(body));
        auto f = rpc::read_frame(p.b, os::Deadline::never(), mode);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), "json: malformed at byte 26");
    }
}

TEST(FrameStream, FrameNotWholeByTheDeadlineTimesOut) {
    using namespace std::chrono_literals;
    // Nothing, half a header, a header without its body: the peer stays open.
    for (const std::string& sent : {std::string(), std::string("\0\0", 2), header(10) + "{\"id\""}) {
        Pair p;
        put(p.a, sent);
        // Taken before the deadline is made, so a correct wait can never measure less than 150 ms.
        auto started = std::chrono::steady_clock::now();
        auto f = rpc::read_frame(p.b, os::Deadline::after(150ms));
        ASSERT_FALSE(f) << sent.size();
        EXPECT_EQ(f.error().kind, FrameError::Kind::TimedOut);
        EXPECT_EQ(f.error().text(), "timed out");
        // started tells a silent peer from one that stopped partway: two header bytes are enough
        // to set it.
        EXPECT_EQ(f.error().started, !sent.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    }
    // In time, the same frame reads whole.
    Pair p;
    put(p.a, frame(R"({"id":7,"cmd":"state.get"})"));
    auto f = rpc::read_frame(p.b, os::Deadline::after(30s));
    ASSERT_TRUE(f && f->request());
    EXPECT_EQ(f->request()->id, 7u);
}

TEST(FrameStream, WriteToAPeerThatNeverReadsTimesOut) {
    using namespace std::chrono_literals;
    Pair p;
    // The body stays under the limit of 1048576 bytes, so the failure can come only from the wait
    // and not from the size.
    EventFrame big{"e", std::string(900000, 'x')};
    Result<void, FrameError> r;
    // Nobody reads p.b, so the writes succeed until the socket buffer is full and then run into
    // the deadline. The loop ends at the first failure, and 64 rounds, about 57 MB, bound it.
    for (int i = 0; i < 64 && r; ++i) r = rpc::write_frame(p.a, big, os::Deadline::after(150ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FrameError::Kind::TimedOut);
}

namespace {

// Alternates arrays and objects, starting with an array on the outside: nested(3, "1") gives
// [{"a":[1]}]. The closing loop runs backwards so that each bracket matches its opener.
std::string nested(std::size_t depth, const std::string& inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"a\":" : "[";
    s += inner;
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
}

// Writes one frame of `body` from another thread and reads it back.
Result<Frame, FrameError> through_socket(const std::string& body) {
    Pair p;
    // A body larger than the socket buffer would block a single thread forever, since nothing
    // would be reading yet.
    std::thread writer([&] {
        put(p.a, header(static_cast<std::uint32_t>(body.size())) + body);
        p.close_a();
    });
    auto f = rpc::read_frame(p.b);
    // The thread uses p and body by reference, so it must end before this function returns.
    writer.join();
    return f;
}

}  // namespace

TEST(FrameStream, NestingIsBoundedWhileParsing) {
    // Values inside args, result and payload may nest up to the limit, the
    // frame's own object counting as one.
    const std::size_t inner = kMaxFrameDepth - 1;
    // With a limit of 16 this is 15: the frame's object is level 1 and the value fills levels 2 to
    // 16. One more level makes a seventeenth container, which is refused.
    const struct {
        std::string body;
        bool passes;
    } cases[] = {
        {R"({"id":1,"cmd":"x","args":)" + nested(inner, "1") + "}", true},
        {R"({"id":1,"ok":true,"result":)" + nested(inner, "1") + "}", true},
        {R"({"event":"e","payload":)" + nested(inner, "1") + "}", true},
        {R"({"id":1,"cmd":"x","args":)" + nested(inner + 1, "1") + "}", false},
        {R"({"id":1,"ok":true,"result":)" + nested(inner + 1, "1") + "}", false},
        {R"({"event":"e","payload":)" + nested(inner + 1, "1") + "}", false},
    };
    for (const auto& c : cases) {
        auto f = through_socket(c.body);
        EXPECT_EQ(f.ok(), c.passes) << c.body;
        if (!c.passes && !f) {
            // rfind with position 0 tests for a prefix; the offset after it differs between the
            // cases.
            EXPECT_EQ(f.error().text().rfind("json: too_deep at byte ", 0), 0u) << f.error().text();
        }
    }
}

// About 200 KB of nesting would overflow the stack when copied into the
// record; it is refused before any copy, quickly, on a small stack.
TEST(FrameStream, HugeNestingIsRefusedNotCopied) {
    // The bodies are 200000 and 320035 bytes long, both under the frame size limit, so the nesting
    // must be what refuses them.
    for (const std::string& body : {std::string(100000, '[') + std::string(100000, ']'),
                                    R"({"id":1,"cmd":"state.get","args":)" + nested(80000, "1") + "}"}) {
        Pair p;
        std::thread writer([&] {
            put(p.a, header(static_cast<std::uint32_t>(body.size())) + body);
            p.close_a();
        });
        // The callback returns nothing, so the outcome is stored here and checked back on the
        // test's own stack.
        std::optional<Result<Frame, FrameError>> got;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(os::run_with_stack(256 * 1024, [&] { got.emplace(rpc::read_frame(p.b)); }));
        writer.join();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().kind, FrameError::Kind::Json);
        EXPECT_EQ(got->error().text().rfind("json: too_deep at byte ", 0), 0u) << got->error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

namespace {

// A value `depth` levels deep, built without recursion.
json deep_value(std::size_t depth) {
    // Builds from the inside out, moving each value into a new container. The last one added is
    // the outermost, so deep_value(2) is {"a":[1]}, unlike nested(2, "1"), which is [{"a":1}].
    json v = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        json outer = i % 2 ? json::object() : json::array();
        if (i % 2) {
            outer["a"] = std::move(v);
        } else {
            outer.push_back(std::move(v));
        }
        v = std::move(outer);
    }
    return v;
}

}  // namespace

// What the readers refuse is never written: values inside args, result and
// payload nest at most one level less than the limit, the frame's object
// counting as one, and a far deeper one is refused without a crash.
TEST(FrameWrite, NestingIsBoundedAsForReaders) {
    const std::size_t inner = kMaxFrameDepth - 1;
    const struct {
        std::size_t depth;
        bool written;
    } cases[] = {{inner, true}, {inner + 1, false}, {100000, false}};
    for (const auto& c : cases) {
        // Each record takes its own value: copying a deep one would recurse.
        const Result<std::string, FrameError> encoded[] = {
            rpc::encode_frame(Request{1, "state.get", deep_value(c.depth)}),
            rpc::encode_frame(Response::success(1, deep_value(c.depth))),
            rpc::encode_frame(EventFrame{"state.changed", deep_value(c.depth)}),
        };
        for (const auto& e : encoded) {
            EXPECT_EQ(e.ok(), c.written) << c.depth;
            if (c.written) {
                // through_socket adds its own header, so the four bytes that encode_frame wrote
                // are cut off first.
                EXPECT_TRUE(through_socket(e->substr(4))) << c.depth;
            } else if (!e) {
                EXPECT_EQ(e.error().kind, FrameError::Kind::Json);
                // There is no text yet when a value is refused for writing, so the message gives
                // the limit where a reader's gives an offset.
                EXPECT_EQ(e.error().text(), "json: too_deep: nested deeper than 16");
            }
        }
        Pair p;
        auto w = rpc::write_frame(p.a, Response::success(2, deep_value(c.depth)));
        EXPECT_EQ(w.ok(), c.written) << c.depth;
        p.close_a();
        if (!c.written) {
            // Not even the header may go out, or the peer would be left waiting for a body.
            EXPECT_EQ(drain(p.b), "") << c.depth;
        }
    }
}

TEST(FrameWrite, AKeptResultIsTheSameFrame) {
    const json values[] = {json::object(), json(nullptr), json{{"b", 1}, {"a", {1, "x"}}}};
    for (const auto& v : values) {
        // encode_success takes a result that is already text and puts the response around it; the
        // bytes must equal those of encoding the value afresh.
        auto kept = rpc::encode_success(7, v.dump());
        auto fresh = rpc::encode_frame(Response::success(7, v));
        ASSERT_TRUE(kept && fresh);
        EXPECT_EQ(*kept, *fresh);
    }
    // The result alone fills the limit, so the members around it push the frame over.
    auto over = rpc::encode_success(1, std::string(kMaxFrameBytes, ' '));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, FrameError::Kind::TooLarge);
}

TEST(FrameStream, DeepestRecordsPass) {
    // A state snapshot as the daemon sends it, and a check-up report whose
    // line carries its own repair: the deepest messages on the socket.
    const json state = json::parse(vorlo::testing::slurp(std::string(VORLO_TEST_DATA_DIR) + "/state_full.json"));
    // The deepest part is fix, at level 7: frame, result, rows, row, details, line, fix. That
    // leaves room under the limit of 16.
    const json report = json::parse(R"({"summary":{"level":"warn","text":"1"},"rows":[{"id":"fence_and_residue",
        "title":"t","level":"warn","text":"x","fix_available":true,"details":[{"label":"Leftover","value":"v",
        "level":"warn","fix":{"kind":"comment_out_line","file":"/f","line":3},"fix_id":"0123456789ab"}]}]})");
    const std::string bodies[] = {EventFrame{"state.changed", state}.to_text(), Response::success(9, state).to_text(),
                                  Response::success(9, report).to_text()};
    for (const auto& body : bodies) {
        auto f = through_socket(body);
        ASSERT_TRUE(f) << f.error().text();
    }
    // The index follows the order of bodies: 0 is the state event and 2 the report response.
    // Comparing the values shows that nothing was lost on the way.
    EXPECT_EQ(through_socket(bodies[0])->event()->payload, state);
    EXPECT_EQ(through_socket(bodies[2])->response()->result, report);
}

TEST(FrameStream, WhitespaceAroundValueIsAccepted) {
    Pair p;
    std::string body = " \n{\"id\":1,\"ok\":true}\t ";
    // The length counts the surrounding whitespace, because it is the size of the body and not of
    // the JSON value.
    put(p.a, header(static_cast<std::uint32_t>(body.size())) + body);
    auto f = rpc::read_frame(p.b);
    ASSERT_TRUE(f && f->response()) << (f ? "" : f.error().text());
}

TEST(FrameStream, LimitIsInclusive) {
    // A body of exactly the limit is read; one byte more is refused on write
    // and nothing reaches the stream.
    Pair p;
    // The frame with an empty payload takes 26 bytes, which leaves 1048550 for the padding.
    std::string pad(kMaxFrameBytes - std::strlen(R"({"event":"e","payload":""})"), 'x');
    EventFrame big{"e", pad};
    ASSERT_EQ(big.to_text().size(), kMaxFrameBytes);
    std::thread writer([&] {
        EXPECT_TRUE(rpc::write_frame(p.a, big));
        EventFrame over{"e", pad + "x"};
        // Refused before anything is sent; a partial write here would show up in the drain at the
        // end.
        auto w = rpc::write_frame(p.a, over);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().text(), "frame of 1048577 bytes exceeds 1048576");
        p.close_a();
    });
    auto f = rpc::read_frame(p.b);
    writer.join();
    ASSERT_TRUE(f && f->event()) << (f ? "" : f.error().text());
    EXPECT_EQ(f->event()->payload.get<std::string>().size(), pad.size());
    // The writer has closed its end by now, so an empty drain proves that the first frame was all
    // that reached the stream.
    EXPECT_EQ(drain(p.b), "");
}

TEST(FrameStream, WriteToClosedPeerIsIoNotSignal) {
    Pair p;
    ::close(p.b);
    // The descriptor is closed already, and the destructor must not close that number again.
    p.b = -1;
    // Writing to a stream socket whose peer is gone raises SIGPIPE by default, which would kill
    // the whole test process; write_frame has to return the error instead.
    auto w = rpc::write_frame(p.a, Response::success(1, 1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, FrameError::Kind::Io);
}

TEST(SocketPath, JoinsFolderAndId) {
    // The id becomes the file's stem, with the folder and the .sock ending fixed around it.
    EXPECT_EQ(rpc::socket_path("main"), "/var/run/brenmoor/main.sock");
}
