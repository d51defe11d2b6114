#pragma once
// Helpers for the check-up rule tests: pick a row, compare its lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/health_evaluate.hpp"

namespace vorlo::testing {

// A copy, so it may be taken from a temporary outcome.
inline Row row_of(const HealthOutcome& o, HealthRowId id) {
    for (const auto& r : o.report.rows)
        if (r.id == id) return r;
    ADD_FAILURE() << "row missing";
    return Row{};
}

// A line as the tests spell it: label, value, level name ("" for none), fix
// JSON ("" for none).
struct Line {
    std::string label;
    std::string value;
    std::string level;
    std::string fix;
};

inline Line line_of(const Detail& d) {
    Line l{d.label, d.value, "", ""};
    if (d.level) l.level = std::string(wire::name_of(*d.level));
    if (d.fix) l.fix = d.fix->to_value().dump();
    return l;
}

inline void expect_lines(const Row& r, const std::vector<Line>& want) {
    ASSERT_EQ(r.details.size(), want.size()) << r.text;
    for (size_t i = 0; i < want.size(); ++i) {
        Line got = line_of(r.details[i]);
        EXPECT_EQ(got.label, want[i].label) << "line " << i;
        EXPECT_EQ(got.value, want[i].value) << "line " << i;
        EXPECT_EQ(got.level, want[i].level) << "line " << i;
        EXPECT_EQ(got.fix, want[i].fix) << "line " << i;
        if (r.details[i].fix) {
            EXPECT_EQ(r.details[i].fix_id, r.details[i].fix->id()) << "line " << i;
        }
    }
}

inline std::string reveal_fix(const std::string& p) { return R"({"kind":"reveal_file","path":")" + p + "\"}"; }
inline std::string remove_fix(const std::string& p) { return R"({"kind":"remove_our_file","path":")" + p + "\"}"; }
inline std::string comment_fix(const std::string& f, unsigned line) {
    return R"({"file":")" + f + R"(","kind":"comment_out_line","line":)" + std::to_string(line) + "}";
}

inline HealthInput english_input() {
    HealthInput in = HealthInput::make(false, Language::En);
    in.home = "/Users/ann";
    return in;
}

}  // namespace vorlo::testing
