/*
 * Checks the exit record from file to route table: the exact bytes and permissions it is written
 * with, how leniently or strictly it is read back, and what a new record or a recorded selection
 * contains. The file tests run against a temporary root, write through exit::write_record or plant
 * raw text, and compare the result of exit::read_record. The remaining tests work on records in
 * memory and check which routes are shown, with what rate, and which one counts as current.
 */
#include <gtest/gtest.h>

#include "daemon-macos/exitrec/record.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "exit/proxy.hpp"
#include "exit/tunnel.hpp"
#include "sys_test_util.hpp"
#include "testing/key_files.hpp"

using namespace vorlo;
using namespace vorlo::testing;

namespace {


UserProxy proxy_at(const std::string& url) {
    // EXPECT is used because ASSERT needs a function that returns void. A URL that does not parse
    // is therefore a mistake in the test, as value() is still called afterwards.
    auto p = proxy::parse_user_proxy(url);
    EXPECT_TRUE(p.ok()) << url;
    return std::move(p).value();
}


// The key-file record of the worked examples: mode hy2, speeds measured on
// system and hy2, hy2-direct marked unreliable.
ExitRecord hy2_record() {
    ExitRecord r;
    r.kind = ExitKind::Key;
    r.name = "tokyo";
    r.mode = "hy2";
    // Rates are in bytes per second, while route rows show kbit/s: 125000 * 8 / 1000 gives 1000
    // for system, and 250000 gives 2000 for hy2.
    r.speeds = "direct=0,system=125000,hy2-direct=0,hy2=250000,tcp-direct=0,tcp=0";
    r.unreliable = {"UNRELIABLE:hy2-direct:1/3"};
    return r;
}

// Keeps the expected tables below short; the arguments follow the field order of RouteRow.
RouteRow row(Route route, std::uint32_t kbps, std::optional<std::uint32_t> latency, bool reliable, bool current) {
    return RouteRow{route, kbps, latency, reliable, current};
}

}  // namespace

TEST(ExitRecordFile, ProxyWrittenByteForByte) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    const Layout l = main_layout();
    ExitRecord rec = exit::record_for(LoadedExit{proxy_at("http://10.0.0.2:3128")});
    ASSERT_TRUE(exit::write_record(sys, l, rec).ok());

    // Comparing the whole text pins the member order, the two-space indent, null for absent
    // values, [] for an empty list and the missing newline at the end. A change in any of these
    // fails here even if the record would still read back equal.
    EXPECT_EQ(slurp(sys.fs(l.exit_file())),
              "{\n"
              "  \"kind\": \"proxy\",\n"
              "  \"name\": \"10.0.0.2:3128\",\n"
              "  \"expires\": null,\n"
              "  \"device\": null,\n"
              "  \"server\": null,\n"
              "  \"mode\": \"proxy\",\n"
              "  \"speeds\": null,\n"
              "  \"unreliable\": [],\n"
              "  \"hy2_up_mbps\": null,\n"
              "  \"selected_at\": null,\n"
              "  \"detail\": null\n"
              "}");
    EXPECT_EQ(mode_of(sys.fs(l.exit_file())), 0600u);
    EXPECT_EQ(mode_of(sys.fs(l.state_dir())), 0700u);
    // The mode is taken from the file itself, but the owner is looked up by the path the daemon
    // uses, with the fixture root passed separately.
    EXPECT_EQ(vorlo::testing::ledger_owner(sys.fs("/"), l.exit_file()), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(vorlo::testing::ledger_owner(sys.fs("/"), l.state_dir()), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(exit::read_record(sys, l), rec);
}

// Every optional field is filled, so a field that the writer or the reader forgets shows up as an
// unequal record.
TEST(ExitRecordFile, FullRecordRoundTrips) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    ExitRecord rec = hy2_record();
    rec.expires = "2027-03";
    rec.device = "US1-VL-20261030-01";
    rec.server = "U1";
    // A second mark shows how a list of several entries is laid out, one to a line.
    rec.unreliable.push_back("UNRELIABLE:tcp:0/6");
    rec.hy2_up_mbps = 40;
    rec.selected_at = 1780000000;
    rec.detail = "UDP blocked";
    ASSERT_TRUE(exit::write_record(sys, main_layout(), rec).ok());
    const std::string bytes = slurp(sys.fs(main_layout().exit_file()));
    EXPECT_NE(bytes.find("  \"unreliable\": [\n    \"UNRELIABLE:hy2-direct:1/3\",\n    \"UNRELIABLE:tcp:0/6\"\n  ],\n"),
              std::string::npos);
    EXPECT_NE(bytes.find("  \"hy2_up_mbps\": 40,\n  \"selected_at\": 1780000000,\n"), std::string::npos);
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_EQ(exit::read_record(sys, main_layout()), rec);
    // Ties the file to serialize(): what is on disk is its dump with an indent of two and nothing
    // added.
    EXPECT_EQ(rec.serialize().dump(2), bytes);
}

TEST(ExitRecordFile, WriterRefusalLeavesOldFile) {
    TempDir root;
    Sys sys = make_sys(root.path(), false);
    ExitRecord good = hy2_record();
    ASSERT_TRUE(exit::write_record(sys, main_layout(), good).ok());
    ExitRecord bad = good;
    // A lone 0xff byte is not valid UTF-8, so no JSON text can be made from this record. The
    // refusal has to come before the old file is replaced, which the last check proves by reading
    // the good record back.
    bad.name = "\xff";
    auto r = exit::write_record(sys, main_layout(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "EXIT_RECORD_WRITE_FAILED");
    EXPECT_EQ(exit::read_record(sys, main_layout()), good);
}

// read_record has no error result: text it does not accept gives the same empty record as no file
// at all. One bad member discards the whole record, including a valid kind beside it.
TEST(ExitRecordFile, Reading) {
    ExitRecord proxy_only;
    proxy_only.kind = ExitKind::Proxy;
    ExitRecord named = proxy_only;
    named.name = "x";
    const ExitRecord empty;
    struct Case {
        const char* what;
        std::string text;
        ExitRecord want;
    };
    // The numbers sit just outside their types: 4294967296 is 2^32, one more than 32 bits can
    // hold, and the times are negative or fractional. Null means absent for mode, rate and time,
    // but not for kind or the list of marks. A repeated key empties the record even when the key
    // is not kind.
    const Case cases[] = {
        {"only kind", R"({"kind":"proxy"})", proxy_only},
        {"nulls read as absent", R"({"name":"x","kind":"proxy","mode":null,"hy2_up_mbps":null,"selected_at":null})",
         named},
        {"unknown key ignored", R"({"kind":"proxy","name":"x","colour":[1,{"a":2}]})", named},
        {"no kind", R"({"name":"x"})", empty},
        {"kind twice", R"({"kind":"proxy","kind":"key"})", empty},
        {"other key twice", R"({"kind":"proxy","name":"x","name":"y"})", empty},
        {"unknown kind", R"({"kind":"tunnel"})", empty},
        {"kind null", R"({"kind":null})", empty},
        {"string rate", R"({"kind":"proxy","hy2_up_mbps":"40"})", empty},
        {"rate past 32 bits", R"({"kind":"proxy","hy2_up_mbps":4294967296})", empty},
        {"negative time", R"({"kind":"proxy","selected_at":-1})", empty},
        {"fractional time", R"({"kind":"proxy","selected_at":1.5})", empty},
        {"null marks", R"({"kind":"proxy","unreliable":null})", empty},
        {"number in marks", R"({"kind":"proxy","unreliable":["a",1]})", empty},
        {"number for name", R"({"kind":"proxy","name":7})", empty},
        {"array", R"([{"kind":"proxy"}])", empty},
        {"broken", R"({"kind":"proxy")", empty},
        {"empty", "", empty},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps one case's file from being read by the next.
        TempDir root;
        Sys sys = make_sys(root.path(), false);
        spit(sys.fs(main_layout().exit_file()), c.text);
        EXPECT_EQ(exit::read_record(sys, main_layout()), c.want) << c.what;
    }
    TempDir none;
    Sys sys = make_sys(none.path(), false);
    EXPECT_EQ(exit::read_record(sys, main_layout()), empty);
    // An empty record has no rows even with every flag on, so there is nothing to show before an
    // exit is chosen. Reading must not create the file either.
    EXPECT_TRUE(exit::read_record(sys, main_layout()).route_rows(true, true, true, true, 5).empty());
    EXPECT_FALSE(sys.exists(main_layout().exit_file()));
}

TEST(ExitRecord, FreshRecords) {
    // The name drops the brackets around an IPv6 address, so the port simply follows the last
    // colon.
    ExitRecord p = exit::record_for(LoadedExit{proxy_at("socks5://[2001:db8::1]:1080")});
    EXPECT_EQ(p.kind, ExitKind::Proxy);
    EXPECT_EQ(p.name, std::optional<std::string>("2001:db8::1:1080"));
    EXPECT_EQ(p.mode, std::optional<std::string>("proxy"));

    // The name comes from the file name without its extension. A WireGuard file is recorded as
    // kind Key although its mode is "proxy", whereas the share link further down is recorded as
    // kind Proxy.
    auto wg = tunnel::parse_wg_quick("office.conf", kWgQuickText, std::nullopt);
    ASSERT_TRUE(wg.ok()) << wg.error();
    ExitRecord w = exit::record_for(LoadedExit{*wg});
    EXPECT_EQ(w.kind, ExitKind::Key);
    EXPECT_EQ(w.name, std::optional<std::string>("office"));
    EXPECT_EQ(w.mode, std::optional<std::string>("proxy"));
    // A record in mode "proxy" gives a single row whatever the path flags say. The latency of 12
    // is shown, and the row is reliable and current, only while the engine runs.
    EXPECT_EQ(w.route_rows(true, true, true, true, 12),
              std::vector<RouteRow>{row(Route::Proxy, 0, 12, true, true)});
    EXPECT_EQ(w.route_rows(true, true, true, false, 12),
              std::vector<RouteRow>{row(Route::Proxy, 0, std::nullopt, false, false)});

    // The name is the part after '#', with %20 decoded to a space. The password is part of the
    // link but must not reach the record.
    auto link = tunnel::parse_tunnel_link("trojan://secretpw@203.0.113.9:443?sni=t.example#Trojan%20one", std::nullopt);
    ASSERT_TRUE(link.ok()) << link.error();
    ExitRecord t = exit::record_for(LoadedExit{*link});
    EXPECT_EQ(t.kind, ExitKind::Proxy);
    EXPECT_EQ(t.name, std::optional<std::string>("Trojan one"));
    EXPECT_EQ(t.serialize().dump().find("secretpw"), std::string::npos);
}

// A record names the exit record_for gives it, whatever selection it has
// made since; one left by an earlier exit does not.
TEST(ExitRecord, NamesTheExitItWasMadeFor) {
    const LoadedExit proxy{proxy_at("http://10.0.0.2:3128")};
    ExitRecord rec = exit::record_for(proxy);
    EXPECT_TRUE(exit::names_exit(rec, proxy));
    // These are fields a selection rewrites; the match has to rest on kind and name, or a record
    // would stop matching after its first selection.
    rec.mode = "direct:en0";
    rec.speeds = "direct:12";
    rec.selected_at = 1767225600;
    EXPECT_TRUE(exit::names_exit(rec, proxy));
    EXPECT_FALSE(exit::names_exit(rec, LoadedExit{proxy_at("http://10.0.0.1:3128")}));
    EXPECT_FALSE(exit::names_exit(ExitRecord{}, proxy));
    // Same name, other kind: the name alone is not enough for a match.
    ExitRecord as_key = exit::record_for(proxy);
    as_key.kind = ExitKind::Key;
    EXPECT_FALSE(exit::names_exit(as_key, proxy));
}

TEST(ExitRecord, RecordSelection) {
    ExitRecord rec = hy2_record();
    rec.device = "dev";
    rec.detail = "old note";
    Selection s;
    s.mode = Mode(Mode::Kind::TcpDirect);
    // One rate is set and the other five stay 0, yet the recorded text lists all six modes in
    // fixed order.
    s.speeds.tcp_direct = 5000;
    s.unreliable = {"UNRELIABLE:hy2:2/6"};
    s.detail = "UDP blocked on this path";
    // The selection replaces mode, speeds, marks, rate, time and note, including the old note and
    // the old mark. Kind, name and device describe the exit itself and stay as they were.
    rec.record_selection(s, 25, 1780000000);
    EXPECT_EQ(rec.kind, ExitKind::Key);
    EXPECT_EQ(rec.name, std::optional<std::string>("tokyo"));
    EXPECT_EQ(rec.device, std::optional<std::string>("dev"));
    EXPECT_EQ(rec.mode, std::optional<std::string>("tcp-direct"));
    EXPECT_EQ(rec.speeds, std::optional<std::string>("direct=0,system=0,hy2-direct=0,hy2=0,tcp-direct=5000,tcp=0"));
    EXPECT_EQ(rec.unreliable, s.unreliable);
    EXPECT_EQ(rec.hy2_up_mbps, std::optional<std::uint32_t>(25));
    EXPECT_EQ(rec.selected_at, std::optional<std::uint64_t>(1780000000));
    EXPECT_EQ(rec.detail, std::optional<std::string>("UDP blocked on this path"));

    // No chosen mode, no note, no rate: those fields become absent.
    rec.record_selection(Selection{}, std::nullopt, 1780000100);
    EXPECT_EQ(rec.mode, std::nullopt);
    // Unlike mode, rate and note, the speeds do not become absent: an empty selection is written
    // as six zeros.
    EXPECT_EQ(rec.speeds, std::optional<std::string>("direct=0,system=0,hy2-direct=0,hy2=0,tcp-direct=0,tcp=0"));
    EXPECT_TRUE(rec.unreliable.empty());
    EXPECT_EQ(rec.hy2_up_mbps, std::nullopt);
    EXPECT_EQ(rec.detail, std::nullopt);
    EXPECT_EQ(rec.selected_at, std::optional<std::uint64_t>(1780000100));
}

TEST(ExitRecord, RouteRowsOfAKeyFile) {
    using R = Route;
    const auto none = std::nullopt;
    ExitRecord en7 = hy2_record();
    en7.mode = "direct:en7";
    ExitRecord sys_mode = hy2_record();
    sys_mode.mode = "system";
    ExitRecord capped = hy2_record();
    // 536870912000 bytes/s is 4294967296 kbit/s, one past the 32-bit maximum, so it is held at
    // 4294967295. 536870911000 gives 4294967288 and still fits.
    capped.speeds = "direct=536870912000,system=536870911000,hy2-direct=0,hy2=0,tcp-direct=0,tcp=999999999999";
    ExitRecord marked_route = hy2_record();
    marked_route.mode = "direct:en7";
    // The mark names "direct" while the mode is "direct:en7"; the mark has to apply whichever
    // interface the mode names.
    marked_route.unreliable = {"UNRELIABLE:direct:0/6"};
    ExitRecord garbage = hy2_record();
    garbage.mode = "warp";
    garbage.speeds = "fast";
    ExitRecord proxy_kind;
    proxy_kind.kind = ExitKind::Proxy;

    struct Case {
        const char* what;
        ExitRecord rec;
        bool hy2, tcp, direct, running;
        std::vector<RouteRow> want;
    };
    // System has a row in each key-file case, the hy2 and tcp flags add theirs, and the direct
    // variants also need a direct path. A measured, unmarked route is reliable; so is an unmarked
    // current one with rate 0, as in "direct on en7 is current", because it is in use. A mark
    // outweighs that. An unparsable mode leaves no row current.
    const Case cases[] = {
        {"hy2 running", hy2_record(), true, true, true, true,
         {row(R::Direct, 0, none, false, false), row(R::System, 1000, none, true, false),
          row(R::Hy2Direct, 0, none, false, false), row(R::Hy2, 2000, 80, true, true),
          row(R::TcpDirect, 0, none, false, false), row(R::Tcp, 0, none, false, false)}},
        {"hy2 stopped", hy2_record(), true, true, true, false,
         {row(R::Direct, 0, none, false, false), row(R::System, 1000, none, true, false),
          row(R::Hy2Direct, 0, none, false, false), row(R::Hy2, 2000, none, true, false),
          row(R::TcpDirect, 0, none, false, false), row(R::Tcp, 0, none, false, false)}},
        {"direct on en7 is current", en7, false, false, true, true,
         {row(R::Direct, 0, 80, true, true), row(R::System, 1000, none, true, false)}},
        {"system current, direct on en0", sys_mode, false, false, true, true,
         {row(R::Direct, 0, none, false, false), row(R::System, 1000, 80, true, true)}},
        {"no direct path, no carriers", hy2_record(), false, false, false, true,
         {row(R::System, 1000, none, true, false)}},
        {"tcp only, no direct path", hy2_record(), false, true, false, true,
         {row(R::System, 1000, none, true, false), row(R::Tcp, 0, none, false, false)}},
        {"kbps capped", capped, false, true, true, false,
         {row(R::Direct, 4294967295u, none, true, false), row(R::System, 4294967288u, none, true, false),
          row(R::TcpDirect, 0, none, false, false), row(R::Tcp, 4294967295u, none, true, false)}},
        {"route mark covers every direct mode", marked_route, false, false, true, true,
         {row(R::Direct, 0, 80, false, true), row(R::System, 1000, none, true, false)}},
        {"unparsable mode and speeds", garbage, true, false, true, true,
         {row(R::Direct, 0, none, false, false), row(R::System, 0, none, false, false),
          row(R::Hy2Direct, 0, none, false, false), row(R::Hy2, 0, none, false, false)}},
        {"proxy kind", proxy_kind, true, true, true, true, {row(R::Proxy, 0, 80, true, true)}},
        {"none", ExitRecord{}, true, true, true, true, {}},
    };
    // The latency passed in is 80 throughout, so a row showing none proves it was withheld: it
    // belongs only to the current route of a running engine.
    for (const auto& c : cases)
        EXPECT_EQ(c.rec.route_rows(c.hy2, c.tcp, c.direct, c.running, 80), c.want) << c.what;
}
