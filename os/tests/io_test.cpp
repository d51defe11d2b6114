/*
 * Drives the read, write and wait helpers against real kernel streams and checks results, elapsed
 * times and errno values. Tests that must hold for sockets and pipes alike loop over channels(),
 * which opens new pairs on every call, so an end closed in one test does not affect another.
 * Deadlines meant to expire are 50 to 150 ms, while those meant to be met are 10 to 60 s, so a
 * slow machine does not trip them. The last two tests cover descriptor ownership and the texts
 * made from errno values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a connected stream: a Unix socket pair or a pipe.
struct Channel {
    // Goes into the failure messages, since the same assertions run for both kinds of stream.
    const char* name;
    Fd reader;
    Fd writer;
};

// A socket pair carries bytes both ways, so either end could be the reader, while the ends of a
// pipe are fixed. The Fd objects own the raw numbers, so both ends stay open until a test resets
// one or the vector goes away.
std::vector<Channel> channels() {
    std::vector<Channel> out;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) out.push_back({"socket", Fd(sv[0]), Fd(sv[1])});
    if (auto p = make_pipe()) out.push_back({"pipe", std::move(p->read), std::move(p->write)});
    return out;
}

TEST(Io, ReadPastItsDeadlineTimesOut) {
    for (auto& c : channels()) {
        char buf[8];
        auto start = Clock::now();
        // Nothing is ever written and the writer stays open, so neither bytes nor an end of stream
        // can finish this read before the deadline does.
        auto r = read_exact(c.reader.get(), buf, sizeof buf, Deadline::after(150ms));
        auto took = Clock::now() - start;
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is_timeout()) << c.name << ": " << r.error().display();
        EXPECT_GE(took, 150ms) << c.name;
        EXPECT_LT(took, 10s) << c.name;
    }
}

// No Deadline is passed here: the limit comes from the socket options, 100000 microseconds or 100
// ms. The kernel reports such an expiry as EAGAIN, and the helpers must turn that into the same
// timeout error that a passed deadline gives.
TEST(Io, ASocketsOwnTimeOutCountsAsTheDeadline) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    timeval tv{0, 100000};
    ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    char buf[4];
    auto r = read_exact(a.get(), buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_timeout()) << r.error().display();
    // 8 << 20 is 8 MiB, more than the pair buffers, and nobody reads from the other end, so the
    // write has to block until the send timeout ends it.
    auto w = write_all(b.get(), std::string(8 << 20, 'x'));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is_timeout()) << w.error().display();
}

TEST(Io, PartlyArrivedReadStillTimesOut) {
    for (auto& c : channels()) {
        // Three of the eight bytes are there at once. The writer stays open, so the read must go
        // on waiting for the other five and then report a timeout, not a short count.
        ASSERT_TRUE(write_all(c.writer.get(), "abc").ok());
        char buf[8];
        auto r = read_exact(c.reader.get(), buf, sizeof buf, Deadline::after(100ms));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is_timeout()) << c.name;
    }
}

// A wait for bytes: ready once they are there or the writer has gone, out
// at its deadline, and called off within a slice of the caller's verdict.
TEST(Io, WaitReadableEndsOnBytesTheDeadlineOrTheCallersWord) {
    for (auto& c : channels()) {
        const auto always = [] { return true; };
        EXPECT_EQ(wait_readable(c.reader.get(), Deadline::after(50ms), 20ms, always), Readable::TimedOut) << c.name;
        // Asked before each slice: the third answer calls it off.
        int asked = 0;
        // The answers run 1 < 3, 2 < 3, then 3 < 3, which is false, so the wait ends on the third
        // question after two slices of 20 ms. With a deadline that never comes, the callback is
        // the one way out.
        EXPECT_EQ(wait_readable(c.reader.get(), Deadline::never(), 20ms, [&] { return ++asked < 3; }), Readable::CalledOff)
            << c.name;
        EXPECT_EQ(asked, 3) << c.name;
        ASSERT_TRUE(write_all(c.writer.get(), "x").ok());
        EXPECT_EQ(wait_readable(c.reader.get(), Deadline::after(10s), 20ms, always), Readable::Ready) << c.name;
        char byte;
        // Takes the byte out again, so that the next wait can become ready through the closed
        // writer alone.
        ASSERT_TRUE(read_exact(c.reader.get(), &byte, 1).ok());
        c.writer.reset();
        EXPECT_EQ(wait_readable(c.reader.get(), Deadline::after(10s), 20ms, always), Readable::Ready) << c.name << ": the end";
    }
}

// An end of stream before the full count is a success with a smaller number, not an error: "ab"
// read with a count of 4 gives 2. With "abcdef" the read stops at 4 and leaves "ef" in the stream.
TEST(Io, ReadExactCountsWhatCameBeforeTheEnd) {
    struct Case {
        std::string sent;
        std::size_t asked;
        std::size_t got;
    };
    const Case cases[] = {{"", 4, 0}, {"ab", 4, 2}, {"abcd", 4, 4}, {"abcdef", 4, 4}, {"", 0, 0}};
    for (const auto& k : cases) {
        for (auto& c : channels()) {
            ASSERT_TRUE(write_all(c.writer.get(), k.sent, Deadline::after(30s)).ok());
            // Without this close the short cases would wait for more bytes until the 30 s deadline
            // and fail as timeouts.
            c.writer.reset();
            std::string buf(k.asked, '\0');
            auto r = read_exact(c.reader.get(), buf.data(), k.asked, Deadline::after(30s));
            ASSERT_TRUE(r.ok()) << c.name << " " << k.sent;
            EXPECT_EQ(*r, k.got) << c.name << " " << k.sent;
            EXPECT_EQ(buf.substr(0, *r), k.sent.substr(0, k.got));
        }
    }
}

TEST(Io, WritePastItsDeadlineTimesOutAndLeavesTheFlags) {
    const std::string big(8 << 20, 'x');  // more than any pipe or socket buffer
    for (auto& c : channels()) {
        // Flags such as O_NONBLOCK belong to the open file description, so a change left behind
        // would reach all who share it. They are compared after a timeout, the path on which
        // restoring them is easiest to miss.
        int flags_before = ::fcntl(c.writer.get(), F_GETFL);
        auto start = Clock::now();
        auto r = write_all(c.writer.get(), big, Deadline::after(150ms));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is_timeout()) << c.name << ": " << r.error().display();
        EXPECT_GE(Clock::now() - start, 150ms);
        EXPECT_EQ(::fcntl(c.writer.get(), F_GETFL), flags_before) << c.name;
    }
}

TEST(Io, WriteToAVanishedReaderFailsWithoutSignal) {
    // SIGPIPE keeps its default action here: a raised one would end the test.
    for (auto& c : channels()) {
        c.reader.reset();
        // Writing with and without a deadline must end the same way: EPIPE as an ordinary error,
        // with no signal delivered.
        for (Deadline d : {Deadline::never(), Deadline::after(30s)}) {
            auto r = write_all(c.writer.get(), "lost", d);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().err, EPIPE) << c.name;
        }
    }
    // sigpending shows signals that were raised while blocked. This catches a SIGPIPE that was
    // held back during the write and never consumed, which would strike once unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Io, LargeTransferCompletesWithinItsDeadline) {
    std::string data(3 << 20, '\0');
    // The cast keeps the low byte: index 0 gives 7, index 8 gives 255 and index 9 wraps from 286
    // to 30. As 31 is odd, the pattern repeats only after 256 bytes, so lost or swapped pieces
    // show up unless they move data by a multiple of that.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    for (auto& c : channels()) {
        // 3 MiB does not fit in the stream's buffer, so writing and reading have to run at the
        // same time.
        std::thread writer([&] { EXPECT_TRUE(write_all(c.writer.get(), data, Deadline::after(60s)).ok()); });
        std::string got(data.size(), '\0');
        auto r = read_exact(c.reader.get(), got.data(), got.size(), Deadline::after(60s));
        // Joined before the assertion, because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the process.
        writer.join();
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, data.size());
        EXPECT_TRUE(got == data) << c.name;
    }
}

// Has nothing to do but exist: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the read.
void on_usr1(int) {}

TEST(Io, SignalsDuringAWaitAreRetried) {
    struct sigaction sa {}, old {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: every signal interrupts the call
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (auto& c : channels()) {
        pthread_t reader_thread = pthread_self();
        std::atomic<bool> done{false};
        std::thread noise([&] {
            // At most 20 signals, 5 ms apart, hit the reading thread for about 100 ms before the
            // data is sent. The flag cuts this short if the read returns early.
            for (int i = 0; i < 20 && !done; ++i) {
                pthread_kill(reader_thread, SIGUSR1);
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(write_all(c.writer.get(), "late", Deadline::after(30s)).ok());
        });
        char buf[4];
        auto r = read_exact(c.reader.get(), buf, sizeof buf, Deadline::after(30s));
        done = true;
        noise.join();
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(std::string(buf, 4), "late");
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Io, DescriptorsAreCloseOnExecAndClosedOnce) {
    auto p = make_pipe();
    ASSERT_TRUE(p.ok());
    for (int fd : {p->read.get(), p->write.get()}) {
        EXPECT_GT(fd, 2);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    auto f = open_file("/dev/null", O_RDONLY);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC);
    int raw = f->get();
    // The move must leave the source empty; with two owners the same number would be closed twice,
    // and the second close could hit a descriptor opened in between.
    Fd moved = std::move(*f);
    EXPECT_FALSE(f->valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    // The number was saved earlier because the owner no longer has it after reset. A failing fcntl
    // shows that the descriptor is really closed.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    auto missing = open_file("/nonexistent/file", O_RDONLY);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().err, ENOENT);
    EXPECT_EQ(missing.error().code, "open");
}

TEST(ErrorText, KindsAndTheFullForm) {
    struct Kind {
        int number;
        const char* text;
    };
    const Kind kinds[] = {
        {ENOENT, "entity not found"},          {EACCES, "permission denied"},
        {EEXIST, "entity already exists"},     {ENOSPC, "no storage space"},
        {EROFS, "read-only filesystem or storage medium"}, {EISDIR, "is a directory"},
        {EAGAIN, "operation would block"},     {ETIMEDOUT, "timed out"},
        {ENOTTY, "uncategorized error"},
    };
    // ENOTTY stands for numbers without a kind of their own, which fall back to a general text.
    for (const auto& k : kinds) EXPECT_EQ(error_kind_text(k.number), k.text) << k.number;
    // Names and numbers are not one to one: EACCES and EPERM share a name.
    for (const auto& [number, name] : {std::pair{ENOENT, "NotFound"}, std::pair{EACCES, "PermissionDenied"},
                                       std::pair{EPERM, "PermissionDenied"}, std::pair{ETIMEDOUT, "TimedOut"},
                                       std::pair{ENOTTY, "Uncategorized"}})
        EXPECT_EQ(error_kind_name(number), name) << number;
    // The full form is the failed call, the system's message and the number, here 2 for ENOENT.
    EXPECT_EQ(fail_error_only("open", ENOENT).display(), "open: No such file or directory (os error 2)");
    EXPECT_TRUE(timed_out("read").is_timeout());
}

}  // namespace
}  // namespace vorlo::os
