#include <gtest/gtest.h>

#include "shell/bridge_codec.hpp"

namespace vorlo::bridge {
namespace {

TEST(BridgeCodec, ReadsThePagesMessages) {
    struct Case {
        const char* text;
        bool valid;
        PageMessage::Kind kind = PageMessage::Kind::Command;
        std::int64_t id = 0;
        const char* name = "";
        const char* args = "null";
    } cases[] = {
        {R"({"id":1,"cmd":"state.get","args":{}})", true, PageMessage::Kind::Command, 1, "state.get", "{}"},
        {R"({"id":7,"cmd":"x","args":[1]})", true, PageMessage::Kind::Command, 7, "x", "[1]"},
        {R"({"id":9007199254740991,"cmd":"x"})", true, PageMessage::Kind::Command, 9007199254740991, "x", "null"},
        {R"({"id":2,"facility":"clipboard.read_text","args":null})", true, PageMessage::Kind::Facility, 2,
         "clipboard.read_text", "null"},
        {R"({"id":0,"cmd":"x"})", false},
        {R"({"id":-1,"cmd":"x"})", false},
        {R"({"id":9007199254740992,"cmd":"x"})", false},
        {R"({"id":18446744073709551615,"cmd":"x"})", false},
        {R"({"id":1.5,"cmd":"x"})", false},
        {R"({"id":"1","cmd":"x"})", false},
        {R"({"cmd":"x"})", false},
        {R"({"id":1,"cmd":5})", false},
        {R"({"id":1})", false},
        {R"({"id":1,"cmd":"x","facility":"y"})", false},
        {R"([1,"x"])", false},
        {"not json", false},
        {"{\"id\":1,\"cmd\":\"\xff\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_message(c.text);
        ASSERT_EQ(m.has_value(), c.valid);
        if (!m) continue;
        EXPECT_EQ(m->kind, c.kind);
        EXPECT_EQ(m->id, c.id);
        EXPECT_EQ(m->name, c.name);
        EXPECT_EQ(m->args.dump(), c.args);
    }
}

TEST(BridgeCodec, WritesRepliesAndEventsInTheValuesOwnOrder) {
    nlohmann::ordered_json ordered = {{"zeta", 1}, {"alpha", "a"}};
    EXPECT_EQ(reply_script(3, true, ordered), R"(window.__VORLO_IPC__._reply(3,true,{"zeta":1,"alpha":"a"});)");
    EXPECT_EQ(reply_script(4, false, nlohmann::json("Command x not found")),
              R"(window.__VORLO_IPC__._reply(4,false,"Command x not found");)");
    EXPECT_EQ(event_script("shell:close-requested", nlohmann::json{{"tray_available", false}}),
              R"(window.__VORLO_IPC__._event("shell:close-requested",{"tray_available":false});)");
}

TEST(BridgeCodec, BadUtf8BecomesReplacementCharacters) {
    nlohmann::json v = {{"detail", std::string("a\xff" "b")}};
    EXPECT_EQ(reply_script(1, false, v), "window.__VORLO_IPC__._reply(1,false,{\"detail\":\"a\xef\xbf\xbd" "b\"});");
    EXPECT_EQ(event_script("e\xc3", nlohmann::json(nullptr)), "window.__VORLO_IPC__._event(\"e\xef\xbf\xbd\",null);");
}

}  // namespace
}  // namespace vorlo::bridge
