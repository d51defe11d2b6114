#include "backend/wire_readers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>


#include <gtest/gtest.h>

#include "testing/fake_daemon.hpp"

namespace vorlo {
namespace {

using nlohmann::json;

// Every key present, one surface without a score.
json bare_state() {
    State s;
    s.surfaces.push_back(Surface{SurfaceId::Remote, "Remote", std::nullopt, Band::Low, true, false, false});
    return json::parse(s.to_text());
}

std::string read_error(json v) {
    auto s = app_wire::read_state(v);
    return s ? "ok" : s.error();
}

TEST(AppWire, StateReader) {
    json full = bare_state();
    ASSERT_EQ(read_error(full), "ok");

    struct Case {
        std::string name;
        std::function<void(json&)> edit;
        std::string want;
    };
    const Case cases[] = {
        {"optional parts missing", [](json& s) { s.erase("action"), s.erase("temp_allow_until"), s.erase("pending"); }, "ok"},
        {"optional parts null", [](json& s) { s["action"] = nullptr, s["pending"] = nullptr; }, "ok"},
        {"unknown keys anywhere", [](json& s) { s["newer"] = {1}, s["exit"]["newer"] = "x"; }, "ok"},
        {"exit with only its kind", [](json& s) { s["exit"] = {{"kind", "key"}}; }, "ok"},
        {"no surfaces", [](json& s) { s.erase("surfaces"); }, "missing field `surfaces`"},
        {"no exit kind", [](json& s) { s["exit"] = {{"name", "x"}}; }, "missing field `kind`"},
        {"first missing field in field order", [](json& s) { s.erase("surfaces"), s.erase("light"); }, "missing field `light`"},
        {"light with a capital", [](json& s) { s["light"] = "Protected"; }, "unknown variant `Protected` for field `light`"},
        {"required null", [](json& s) { s["headline"] = nullptr; }, "invalid type: expected a string for field `headline`"},
        {"flag as number", [](json& s) { s["evidence"]["probe_v4_ok"] = 1; },
         "invalid type: expected a boolean for field `probe_v4_ok`"},
    };
    for (const auto& c : cases) {
        json s = full;
        c.edit(s);
        EXPECT_EQ(read_error(s), c.want) << c.name;
    }
}

TEST(AppWire, RepeatedMembersAreRefused) {
    auto dup = app_wire::parse_record(R"({"light":"off","headline":"h","light":"blocked"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `light`");
    auto bad = app_wire::parse_record(R"({"a":1} x)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "malformed at byte 8");

    // The same inside a state pushed as an event.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string state = bare_state().dump();
    state.insert(1, R"("light":"off",)");
    const std::string body = R"({"event":"state.changed","payload":)" + state + "}";
    const std::string frame = testing::frame_header(body.size()) + body;
    ASSERT_EQ(::write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    auto f = app_wire::read_frame(fds[1], os::Deadline::never());
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "json: duplicate field `light`");
}

TEST(AppWire, Language) {
    struct Case {
        json value;
        std::optional<Language> want;
    };
    const Case cases[] = {
        {"zh-CN", Language::ZhCn}, {"en", Language::En}, {"en-US", Language::En}, {"EN", std::nullopt},
        {"zh", std::nullopt},      {"", std::nullopt},   {1, std::nullopt},       {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = app_wire::read_language(c.value);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.value.dump();
    }
    EXPECT_EQ(app_wire::language_value(*app_wire::read_language("en-US")), json("en"));
    EXPECT_EQ(app_wire::language_value(Language::ZhCn), json("zh-CN"));
}

}  // namespace
}  // namespace vorlo
