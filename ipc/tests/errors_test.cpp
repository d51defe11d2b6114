/*
 * Checks the names of error codes and action ids, and how an ErrorEvent is written and read. Names
 * must convert to enum values and back exactly. Events are compared as a JSON value, as text in a
 * fixed member order, and after a round trip, then with broken input and with bytes that are not
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <set>

#include "ipc/errors.hpp"

using namespace vorlo;
using nlohmann::json;

TEST(ErrorCode, EveryNameRoundTripsAndIsUnique) {
    std::set<std::string> seen;
    for (ErrorCode c : all_error_codes) {
        std::string name(to_string(c));
        // insert reports false for a name already seen, so two codes sharing a name fail here.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(error_code_from_name(name), c) << name;
        // Digits are not allowed in a name, only capitals and underscores.
        for (char ch : name) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || ch == '_') << name;
    }
    EXPECT_EQ(to_string(ErrorCode::PermissionDenied), "PERMISSION_DENIED");
    EXPECT_EQ(to_string(ErrorCode::InternalError), "INTERNAL_ERROR");
}

TEST(ErrorCode, ReadsOnlyExactNames) {
    struct Case {
        // The value is json, not a string, so that numbers and null can be tried as well as near
        // misses.
        json value;
        std::optional<ErrorCode> want;
    };
    const Case cases[] = {
        {"PERMISSION_DENIED", ErrorCode::PermissionDenied},
        {"NOT_IMPLEMENTED", ErrorCode::NotImplemented},
        {"permission_denied", std::nullopt},
        {"PERMISSION_DENIED ", std::nullopt},
        {"", std::nullopt},
        {1, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = error_code_from_value(c.value);
        EXPECT_EQ(got.ok(), c.want.has_value()) << c.value.dump();
        // Both sides are dereferenced below, so both must hold a value; a mismatch was already
        // reported above.
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(ActionId, NamesRoundTrip) {
    for (ActionId a : all_action_ids) EXPECT_EQ(action_id_from_name(to_string(a)), a);
    EXPECT_EQ(to_string(ActionId::RestartClaudeHint), "restart_claude_hint");
    EXPECT_EQ(to_string(ActionId::RelaunchClaude), "relaunch_claude");
    EXPECT_FALSE(action_id_from_name("Retry"));
}

TEST(ErrorEvent, WithoutActionWritesNull) {
    auto e = ErrorEvent::make(ErrorCode::Offline, "离线", "没有网络");
    // A json object keeps its members sorted by name, so action comes first here, while to_text
    // writes code, headline, detail and action in that order.
    EXPECT_EQ(e.to_value().dump(), R"({"action":null,"code":"OFFLINE","detail":"没有网络","headline":"离线"})");
    EXPECT_EQ(e.to_text(), R"({"code":"OFFLINE","headline":"离线","detail":"没有网络","action":null})");
}

TEST(ErrorEvent, RoundTripsWithAction) {
    auto e = ErrorEvent::make(ErrorCode::ProxyAuthRejected, "h", "d", Action{ActionId::ChangeExit, "Change"});
    EXPECT_EQ(e.to_value().dump(),
              R"({"action":{"id":"change_exit","label":"Change"},"code":"PROXY_AUTH_REJECTED","detail":"d","headline":"h"})");
    auto back = ErrorEvent::from_value(e.to_value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(ErrorEvent, ReadFailures) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The reader's message is part of the contract: it names the member, and for a nested one the
    // parent too, as in `label` for field `action`.
    const Case cases[] = {
        {R"({"code":"NOPE","headline":"h","detail":"d"})", "unknown variant `NOPE` for field `code`"},
        {R"({"headline":"h","detail":"d"})", "missing field `code`"},
        {R"({"code":"OFFLINE","detail":"d"})", "missing field `headline`"},
        {R"({"code":"OFFLINE","headline":"h","detail":"d","action":{"id":"retry"}})",
         "missing field `label` for field `action`"},
        {R"([1])", "invalid type: expected an object"},
    };
    for (const auto& c : cases) {
        auto got = ErrorEvent::from_value(json::parse(c.text));
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
    // Missing and null actions both read as none; unknown members are ignored.
    auto ok = ErrorEvent::from_value(json::parse(R"({"code":"OFFLINE","headline":"h","detail":"d","x":1})"));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->action);
}

TEST(ErrorEvent, TextsThatAreNotUtf8AreWrittenWithReplacement) {
    // A label or text copied from outside (a file name, a peer's bytes) must
    // not abort the write.
    const std::string bad = std::string("a\xff") + "b";
    Action action{ActionId::Retry, bad};
    // The literal is split before the b because b is a hex digit and would be taken into the \xBD
    // escape.
    EXPECT_EQ(action.to_text(), "{\"id\":\"retry\",\"label\":\"a\xEF\xBF\xBD" "b\"}");
    // C3 opens a two-byte sequence that never ends, so the detail becomes a single replacement
    // character, EF BF BD.
    auto e = ErrorEvent::make(ErrorCode::InternalError, bad, "\xC3", action);
    EXPECT_EQ(e.to_text(), "{\"code\":\"INTERNAL_ERROR\",\"headline\":\"a\xEF\xBF\xBD" "b\",\"detail\":\"\xEF\xBF\xBD\","
                           "\"action\":{\"id\":\"retry\",\"label\":\"a\xEF\xBF\xBD" "b\"}}");
}
