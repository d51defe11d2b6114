// The app-side scan as a whole: the sign-in file, and the public-address
// probe through a real loopback proxy to a loopback echo server.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/health_scan.hpp"
#include "scan_fixture.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"
#include "testing/proxy_free_env.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;

// Throws instead of returning null, so a missing row ends the test with an error and callers can
// use the reference at once. The reference is valid only as long as the report.
const Row& row_of(const Report& r, HealthRowId id) {
    for (const auto& row : r.rows)
        if (row.id == id) return row;
    throw std::runtime_error("no such row");
}

// A missing detail is an ordinary outcome here: several tests expect null. The pointer refers into
// the row and must not outlive it.
const Detail* detail_of(const Row& row, std::string_view label) {
    for (const auto& d : row.details)
        if (d.label == label) return &d;
    return nullptr;
}

TEST(SignInFile, OnlyARegularFileIsObserved) {
    test::ScanFixture fx;
    const fs::path dir = fx.home / ".claude";
    const fs::path file = dir / ".credentials.json";
    fs::create_directories(dir);

    // The folder exists but the file does not, so the result is empty.
    EXPECT_FALSE(sign_in_file(dir)) << "absent";

    testing::spit(file, "{}");
    ::chmod(file.c_str(), 0644);
    // The result pairs the full path with the permission bits, without the file type.
    EXPECT_EQ(sign_in_file(dir), (std::pair<std::string, std::uint32_t>{file.string(), 0644}));
    ::chmod(file.c_str(), 04600);
    // 04600 is 0600 plus the set-user-ID bit; a mask of 0777 would lose that bit and give 0600.
    EXPECT_EQ(sign_in_file(dir)->second, 04600u) << "the mode keeps its special bits";

    fs::remove(file);
    fs::create_directory(file);
    // The path exists, but existence alone is not enough.
    EXPECT_FALSE(sign_in_file(dir)) << "a folder";

    fs::remove(file);
    testing::spit(fx.home / "real.json", "{}");
    fs::create_symlink(fx.home / "real.json", file);
    // The link itself is judged, not its target; following it would report the regular file behind
    // it.
    EXPECT_FALSE(sign_in_file(dir)) << "a link, even to a regular file";
}

TEST(SignInFile, AnOpenFileIsAnErrorInTheReport) {
    testing::ProxyFreeEnv env;
    test::ScanFixture fx;
    fx.write(".claude/.credentials.json", "{}");
    const fs::path file = fx.home / ".claude/.credentials.json";
    ::chmod(file.c_str(), 0644);

    ScanRequest req;
    req.home = fx.home;
    req.english = true;
    const auto out = scan(req, fx.context(false));
    const auto* d = detail_of(row_of(out.report, HealthRowId::Credentials), "Sign-in file");
    ASSERT_TRUE(d);
    // The home folder is shortened to "~" and the mode is shown as four octal digits.
    EXPECT_EQ(d->value, "~/.claude/.credentials.json · 0644");
    EXPECT_EQ(d->level, HealthLevel::Error);
    // The row takes on the level of its detail. Mode 0644 lets group and others read the file,
    // which is the error being reported.
    EXPECT_EQ(row_of(out.report, HealthRowId::Credentials).level, HealthLevel::Error);
}

// The parts a probe needs: an environment without proxy settings, an empty home and a real proxy
// on a free local port. The echo server is passed in, so each test chooses what it answers.
struct ProbeRig {
    testing::ProxyFreeEnv env;
    test::ScanFixture fx;
    testing::Tinyproxy proxy{testing::free_port()};

    // An exit is always configured, so a test varies only the level and whether the local port is
    // known.
    ScanRequest request(const testing::HttpServer& echo, bool full, bool with_port) const {
        ScanRequest req;
        req.home = fx.home;
        req.english = true;
        req.full = full;
        req.exit_configured = true;
        if (with_port) req.local_proxy_port = proxy.port();
        req.echo_url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
        return req;
    }
};

TEST(PublicAddressProbe, AnAddressThroughTheLocalPortIsShownMasked) {
    ProbeRig rig;
    ASSERT_TRUE(rig.proxy.ready());
    testing::HttpServer echo("203.0.113.7\n");

    const auto out = run(rig.request(echo, true, true));
    const Row& row = row_of(out.report, HealthRowId::ExitAndDns);
    const auto* d = detail_of(row, "Channel address");
    ASSERT_TRUE(d) << row.to_value().dump();
    EXPECT_EQ(d->value, "203.0.113.x");
    // Answered: with an exit and nothing else in the way the row is ok.
    EXPECT_EQ(row.level, HealthLevel::Ok) << row.to_value().dump();
    EXPECT_EQ(echo.requests(), 1);

    // The request goes through the local port or not at all, whatever
    // NO_PROXY says.
    ::setenv("NO_PROXY", "*", 1);
    auto closed = rig.request(echo, true, true);
    // A free port has no listener, so the proxy connection fails. With NO_PROXY set to "*", a
    // client that honoured it would reach the echo server directly and raise its count to 2.
    closed.local_proxy_port = testing::free_port();
    // The report is a temporary that lives to the end of this statement, so the pointer may be
    // tested here but not kept.
    EXPECT_FALSE(detail_of(row_of(run(closed).report, HealthRowId::ExitAndDns), "Channel address"));
    EXPECT_EQ(echo.requests(), 1);
}

TEST(PublicAddressProbe, AnythingButAnAddressCountsAsNoAnswer) {
    ProbeRig rig;
    ASSERT_TRUE(rig.proxy.ready());
    // An address inside other text, an empty body, trailing words and an IPv6 address with a zone
    // are all refused.
    for (const char* body : {"<html><body>203.0.113.7</body></html>", "", "203.0.113.7 extra", "2001:db8::1%en0"}) {
        testing::HttpServer echo(body);
        const auto out = run(rig.request(echo, true, true));
        const Row& row = row_of(out.report, HealthRowId::ExitAndDns);
        EXPECT_FALSE(detail_of(row, "Channel address")) << body;
        // Not checked, which is no finding.
        EXPECT_EQ(row.text, "Not checked this time") << body;
        EXPECT_EQ(row.level, HealthLevel::Ok) << body;
        // The server was asked once, so the missing detail comes from the body and not from a
        // probe that was never sent.
        EXPECT_EQ(echo.requests(), 1) << body;
    }
    testing::HttpServer v6(" 2001:DB8::1 \r\n");
    const auto out = run(rig.request(v6, true, true));
    const auto* d = detail_of(row_of(out.report, HealthRowId::ExitAndDns), "Channel address");
    ASSERT_TRUE(d);
    // Surrounding blanks are trimmed and letters lowered. 2001:DB8::1 is expanded first, so its
    // third group is 0; three groups are kept and the rest becomes "::x".
    EXPECT_EQ(d->value, "2001:db8:0::x");
}

TEST(PublicAddressProbe, QuickOrWithoutALocalPortAsksNothing) {
    ProbeRig rig;
    testing::HttpServer echo("203.0.113.7\n");
    // The probe needs both the full level and a local port; these are the three combinations that
    // lack at least one.
    for (auto [full, port] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        const auto out = run(rig.request(echo, full, port));
        const Row& row = row_of(out.report, HealthRowId::ExitAndDns);
        EXPECT_FALSE(detail_of(row, "Channel address"));
        EXPECT_EQ(row.text, "Not checked this time");
        EXPECT_EQ(row.level, HealthLevel::Ok);
    }
    EXPECT_EQ(echo.requests(), 0);
}

TEST(PublicAddressProbe, ANonLoopbackPlainAddressIsNeverAsked) {
    ProbeRig rig;
    ASSERT_TRUE(rig.proxy.ready());
    // Plain http is accepted for loopback hosts only, even though the proxy is up and could take
    // the request.
    EXPECT_FALSE(public_address(rig.proxy.port(), "http://example.invalid/"));
    // A loopback host does not help when the scheme is not an accepted one.
    EXPECT_FALSE(public_address(rig.proxy.port(), "ftp://127.0.0.1/"));
}

}  // namespace
}  // namespace vorlo::health_scan
