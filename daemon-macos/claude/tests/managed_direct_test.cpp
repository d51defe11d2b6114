// Claude Code's managed settings while isolation is off: what they then send
// Claude to, read as Claude Code reads the fragment's env, and the way back.
#include <gtest/gtest.h>

#include "daemon-macos/claude/managed.hpp"
#include "managed_test_util.hpp"

using namespace vorlo;
using nlohmann::json;
using namespace vorlo::testing;

namespace {

const std::string kDirectFragment = "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json";

ManagedValues direct_values() {
    ManagedValues v = main_values();
    v.direct = true;
    return v;
}

// The proxy Claude Code takes from an env, as its HTTP client does: the
// upper-case name first, then the lower-case one; none means direct.
std::string proxy_claude_uses(const json& fragment, const char* upper, const char* lower) {
    const json& env = fragment["env"];
    for (const char* key : {upper, lower})
        if (env.contains(key) && env[key].is_string()) return env[key].get<std::string>();
    return "direct";
}

}  // namespace

TEST(ManagedDirect, OffSendsClaudeDirectAndOnSendsItBackThroughTheEngine) {
    FixtureRoot r;
    ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, main_values()).ok());
    const std::string on_bytes = slurp(r.disk(kDirectFragment));
    // Something of the user's own in the fragment stays through both.
    json mine = json::parse(on_bytes);
    mine["env"]["MY_TOOL"] = "1";
    spit(r.disk(kDirectFragment), managed::fragment_bytes(mine).value());
    (void)r.sys.remove_file(managed::hash_record(r.layout));

    auto off = managed::write_fragment(r.sys, r.layout, direct_values());
    ASSERT_TRUE(off.ok()) << off.error().display();
    const json read_off = json::parse(slurp(r.disk(kDirectFragment)));
    EXPECT_EQ(proxy_claude_uses(read_off, "HTTPS_PROXY", "https_proxy"), "direct");
    EXPECT_EQ(proxy_claude_uses(read_off, "HTTP_PROXY", "http_proxy"), "direct");
    EXPECT_FALSE(read_off["env"].contains("CLAUDE_CODE_PROXY_RESOLVES_HOSTS"));
    // What does not send Claude to the engine stays: the wrap tools, the API
    // base, the deny rules and the user's own.
    for (const char* key : {"CLAUDE_CODE_PROCESS_WRAPPER", "CLAUDE_CODE_SHELL_PREFIX", "BROWSER", "ANTHROPIC_BASE_URL",
                            "NO_PROXY", "NODE_USE_ENV_PROXY", "MY_TOOL"})
        EXPECT_TRUE(read_off["env"].contains(key)) << key;
    EXPECT_EQ(read_off["permissions"]["deny"].size(), 6u);
    EXPECT_TRUE(managed::verify(read_off, direct_values()).ok());
    // Off is not what isolation on wants, nor the other way round.
    EXPECT_EQ(managed::verify(read_off, main_values()).error().text, "env.HTTP_PROXY");
    EXPECT_EQ(managed::verify(json::parse(on_bytes), direct_values()).error().text, "env.HTTP_PROXY");
    EXPECT_EQ(r.sys.take_steps().back(),
              "managed fragment " + kDirectFragment + ": env (no proxy: isolation off) + 6 protection deny rules");

    ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, main_values()).ok());
    const json read_on = json::parse(slurp(r.disk(kDirectFragment)));
    EXPECT_EQ(proxy_claude_uses(read_on, "HTTPS_PROXY", "https_proxy"), "http://127.0.0.1:47738");
    EXPECT_EQ(proxy_claude_uses(read_on, "HTTP_PROXY", "http_proxy"), "http://127.0.0.1:47738");
    json back = read_on;
    back["env"].erase("MY_TOOL");
    EXPECT_EQ(managed::fragment_bytes(back).value(), on_bytes);
}

TEST(ManagedDirect, TheEnginesValuesStayOursWhileOff) {
    // Uninstalled while off, or a fragment another write left: the proxy
    // values are still recognised as this system's own, so removal takes
    // them and another source holding them is no conflict.
    const ManagedValues v = direct_values();
    EXPECT_EQ(v.owned_value("HTTPS_PROXY"), std::nullopt);
    EXPECT_EQ(v.owned_value("CLAUDE_CODE_PROXY_RESOLVES_HOSTS"), std::nullopt);
    EXPECT_EQ(v.owned_value("NO_PROXY"), "localhost,127.0.0.1,::1,.local");
    EXPECT_TRUE(v.owned_value_known("HTTPS_PROXY", "http://127.0.0.1:47738"));
    EXPECT_TRUE(v.owned_value_known("CLAUDE_CODE_PROXY_RESOLVES_HOSTS", "1"));
    EXPECT_FALSE(v.owned_value_known("HTTPS_PROXY", "http://127.0.0.1:47001"));

    // A proxy of someone else's in the fragment goes too while off: the
    // fragment's proxy keys are this system's whichever way they point.
    json f = *managed::merge(std::nullopt, main_values());
    f["env"]["https_proxy"] = "http://corp.example:3128";
    const json merged = *managed::merge(f, v);
    EXPECT_FALSE(merged["env"].contains("https_proxy"));
    EXPECT_EQ(*managed::merge(merged, v), merged);
}
