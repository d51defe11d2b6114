/*
 * Pins down how a health report is identified, worded and sent. A repair attached to a detail gets
 * a short id derived from its kind and arguments, details and rows nest into one JSON value, and
 * that value travels inside a Response through the frame writer and reader. Expected ids and JSON
 * are written out in full, so a renamed key or a change to the hashed text shows up as a literal
 * mismatch.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>


#include "core/health_report.hpp"
#include "ipc/frames.hpp"
#include "ipc/strict_json.hpp"

using namespace vorlo;

TEST(HealthFixId, HandComputedValues) {
    // Expected values are the first 12 hex digits of sha256 of the identifying
    // text, computed with sha256sum.
    struct Case {
        DetailFix fix;
        std::string want;
    };
    const Case cases[] = {
        {{RevealFile{"abc"}}, "72ce130ac90c"},
        {{RemoveOurFile{"abc"}}, "3dd33e864759"},
        {{CommentOutLine{"/Users/ann/.zshrc", 3}}, "03e7ef26a44e"},
        {{CommentOutLine{"/Users/ann/.zshrc", 30}}, "78b29f6b8f6b"},
        {{RemoveOurFile{"/Users/ann/Library/LaunchAgents/x.plist"}}, "45eb840d9327"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fix.id(), c.want);
        EXPECT_EQ(c.fix.id().size(), 12u);
    }
}

TEST(HealthDetail, WithFixSetsAndReplacesId) {
    Detail d{"Leftover", "~/x · old", HealthLevel::Warn, std::nullopt, std::nullopt};
    d.with_fix(DetailFix{RevealFile{"abc"}});
    ASSERT_TRUE(d.fix.has_value());
    EXPECT_EQ(d.fix_id, std::optional<std::string>("72ce130ac90c"));
    // A second with_fix overwrites the first repair and recomputes the id with it. If only the
    // repair changed, fix_id would still be RevealFile's 72ce130ac90c while fix held a
    // RemoveOurFile.
    d.with_fix(DetailFix{RemoveOurFile{"abc"}});
    EXPECT_EQ(*d.fix, DetailFix{RemoveOurFile{"abc"}});
    EXPECT_EQ(d.fix_id, std::optional<std::string>("3dd33e864759"));
}

TEST(HealthDetail, JsonLeavesOutAbsentMembers) {
    // An absent level, fix or fix_id leaves its key out rather than writing null. The keys come
    // out in alphabetical order, not in the order of the struct's members, and the expected
    // strings here depend on that.
    Detail plain{"Limits", "text", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(plain.to_value().dump(), R"({"label":"Limits","value":"text"})");

    Detail with_level{"Rules", "OK", HealthLevel::Ok, std::nullopt, std::nullopt};
    EXPECT_EQ(with_level.to_value().dump(), R"({"label":"Rules","level":"ok","value":"OK"})");

    Detail line{"Network setting", "~/.zshrc:3 · HTTPS_PROXY=x", HealthLevel::Warn, std::nullopt, std::nullopt};
    line.with_fix(DetailFix{CommentOutLine{"/Users/ann/.zshrc", 3}});
    EXPECT_EQ(line.to_value().dump(),
              R"({"fix":{"file":"/Users/ann/.zshrc","kind":"comment_out_line","line":3},"fix_id":"03e7ef26a44e",)"
              R"("label":"Network setting","level":"warn","value":"~/.zshrc:3 · HTTPS_PROXY=x"})");

    Detail reveal{"Leftover", "v", std::nullopt, std::nullopt, std::nullopt};
    reveal.with_fix(DetailFix{RevealFile{"abc"}});
    EXPECT_EQ(reveal.to_value().dump(),
              R"({"fix":{"kind":"reveal_file","path":"abc"},"fix_id":"72ce130ac90c","label":"Leftover","value":"v"})");

    Detail remove{"Leftover", "v", std::nullopt, std::nullopt, std::nullopt};
    remove.with_fix(DetailFix{RemoveOurFile{"abc"}});
    EXPECT_EQ(remove.to_value()["fix"].dump(), R"({"kind":"remove_our_file","path":"abc"})");
}

TEST(HealthReport, JsonWithAndWithoutFixes) {
    Report r;
    r.summary = HealthSummary{HealthLevel::Warn, "1 item(s) need attention"};
    Row fine{HealthRowId::Coexistence, "Any other software interfering?", HealthLevel::Ok,
             "No software found that interferes with isolation", false, {}};
    Row leftovers{HealthRowId::FenceAndResidue, "Is isolation in place?", HealthLevel::Warn,
                  "Found 1 items left by older versions that can be cleaned up", true, {}};
    Detail d{"Leftover", "~/old · old agent", HealthLevel::Warn, std::nullopt, std::nullopt};
    d.with_fix(DetailFix{RevealFile{"abc"}});
    leftovers.details.push_back(d);
    // Both rows are copied into the report, so leftovers must have its detail before this line;
    // one pushed afterwards would be missing from the JSON.
    r.rows = {fine, leftovers};

    EXPECT_EQ(r.to_value().dump(),
              R"({"rows":[)"
              R"({"details":[],"fix_available":false,"id":"coexistence","level":"ok",)"
              R"("text":"No software found that interferes with isolation","title":"Any other software interfering?"},)"
              R"({"details":[{"fix":{"kind":"reveal_file","path":"abc"},"fix_id":"72ce130ac90c",)"
              R"("label":"Leftover","level":"warn","value":"~/old · old agent"}],"fix_available":true,)"
              R"("id":"fence_and_residue","level":"warn",)"
              R"("text":"Found 1 items left by older versions that can be cleaned up","title":"Is isolation in place?"}],)"
              R"("summary":{"level":"warn","text":"1 item(s) need attention"}})");
}

TEST(HealthOutcome, FixFor) {
    HealthOutcome o;
    o.fixes.emplace_back(HealthRowId::FenceAndResidue, RetireLeftovers{{"/a", "/b"}});
    o.fixes.emplace_back(HealthRowId::Credentials, RestrictFile{"/c"});

    auto retire = o.fix_for(HealthRowId::FenceAndResidue);
    ASSERT_TRUE(retire.has_value());
    ASSERT_TRUE(std::holds_alternative<RetireLeftovers>(*retire));
    EXPECT_EQ(std::get<RetireLeftovers>(*retire).paths, (std::vector<std::string>{"/a", "/b"}));

    auto restrict_file = o.fix_for(HealthRowId::Credentials);
    ASSERT_TRUE(restrict_file.has_value());
    ASSERT_TRUE(std::holds_alternative<RestrictFile>(*restrict_file));
    EXPECT_EQ(std::get<RestrictFile>(*restrict_file).path, "/c");

    EXPECT_FALSE(o.fix_for(HealthRowId::Entries).has_value());
    EXPECT_FALSE(HealthOutcome{}.fix_for(HealthRowId::Coexistence).has_value());
}

TEST(HealthSummary, Sentences) {
    struct Case {
        HealthLevel level;
        std::size_t n;
        Language lang;
        std::string want;
    };
    // The count is ignored at Ok, so 3 still reads "All good". In English it picks noun and verb,
    // 1 giving "item needs" and 2 "items need", while the level picks "attention" or "fixing".
    const Case cases[] = {
        {HealthLevel::Ok, 0, Language::En, "All good"},
        {HealthLevel::Ok, 3, Language::En, "All good"},
        {HealthLevel::Ok, 3, Language::ZhCn, "一切正常"},
        {HealthLevel::Warn, 2, Language::En, "2 items need attention"},
        {HealthLevel::Warn, 1, Language::En, "1 item needs attention"},
        {HealthLevel::Error, 1, Language::En, "1 item needs fixing"},
        {HealthLevel::Warn, 1, Language::ZhCn, "有 1 项要处理"},
        {HealthLevel::Warn, 2, Language::ZhCn, "有 2 项要处理"},
        {HealthLevel::Error, 5, Language::En, "5 items need fixing"},
        {HealthLevel::Error, 12, Language::ZhCn, "有 12 项需要处理"},
    };
    for (const auto& c : cases) EXPECT_EQ(health::summary_text(c.level, c.n, c.lang), c.want);
}

// A report whose line carries its own repair is the deepest message the
// daemon sends; it must pass the frame reader's nesting limit with room left.
TEST(HealthReport, DeepestReportPassesTheFrameReader) {
    Detail d{"Leftover", "~/x · old", HealthLevel::Warn, std::nullopt, std::nullopt};
    d.with_fix(DetailFix{CommentOutLine{"/Users/ann/.zshrc", 3}});
    Row row{HealthRowId::FenceAndResidue, "t", HealthLevel::Warn, "x", true, {d}};
    Report report{HealthSummary{HealthLevel::Warn, "1"}, {row}};
    const Response sent = Response::success(7, report.to_value());

    // Finds the smallest limit that parses by raising it one at a time. Seven comes from the
    // nesting: response object, report, rows array, row, details array, detail, fix. If no limit
    // worked, the loop would end at kMaxFrameDepth + 1 instead.
    std::size_t depth = 0;
    for (depth = 1; depth <= kMaxFrameDepth; ++depth)
        if (strict_json::parse(sent.to_text(), {.max_depth = depth, .repeated_keys = true})) break;
    EXPECT_EQ(depth, 7u);
    // Twice the needed depth must still fit, so the reader's limit has to be 14 or more.
    EXPECT_LE(depth * 2, kMaxFrameDepth);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One thread writes the whole frame before it reads, so the frame has to fit in the socket's
    // buffer; a much larger one would block here.
    ASSERT_TRUE(rpc::write_frame(fds[0], sent));
    auto got = rpc::read_frame(fds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    // The error is read only when the read failed; a frame that arrives but isn't a response fails
    // with an empty message.
    ASSERT_TRUE(got && got->response()) << (got ? "" : got.error().text());
    EXPECT_EQ(*got->response(), sent);
}
