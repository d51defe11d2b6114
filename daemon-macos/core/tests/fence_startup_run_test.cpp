// A protect.off killed at any point after it stored the state: the next
// start takes down whatever of the fence it left.
#include <gtest/gtest.h>

#include "daemon_run_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// The stored state after protection was switched off. It is on disk in all four cases, since the
// kill comes after that step.
const std::string kOff = R"({"enabled":false,"engine_pass":false,"temp_allow_until":null,"session_until":null})";

}  // namespace

// Each case rebuilds what one moment of the kill leaves behind, then starts the daemon and expects
// the same empty end state.
TEST(FenceStartUp, OffKilledAtEachStepLeavesNoAnchor) {
    struct Case {
        const char* step;  // the last step done before the kill
        // What still exists at that moment: the rules loaded in pf, the anchor file, the recorded
        // token, and the reference pf holds for it.
        bool loaded, file, token_on_record, held_in_pf;
    } cases[] = {
        {"state stored", true, true, true, true},
        {"anchor flushed", false, true, true, true},
        {"anchor file removed", false, false, true, true},
        {"reference given back, its record not yet removed", false, false, true, false},
    };
    for (const auto& c : cases) {
        DaemonRun d;
        d.receipt();
        spit(d.state("fence.json"), kOff);
        const fs::path store = d.root() / ".vastel-fixture";
        if (c.loaded) spit(store / "pf-loaded/com.brenmoor", "block return out quick inet all group = 7777\n");
        if (c.file) spit(d.root() / "etc/pf.anchors/com.brenmoor", "block return out quick inet all group 7777\n");
        // The record and pf's reference carry the same token, 1000. In the last case only the
        // record is left, and the start must remove it although pf no longer knows the token.
        if (c.token_on_record) spit(d.state("pf-token"), "1000\n");
        if (c.held_in_pf) {
            spit(store / "pf-references", "1000\n");
            spit(store / "pf-enabled", "");
        }
        d.start();
        ASSERT_TRUE(d.serving()) << c.step << d.log() << d.output();
        EXPECT_FALSE(fs::exists(store / "pf-loaded/com.brenmoor")) << c.step;
        EXPECT_FALSE(fs::exists(d.root() / "etc/pf.anchors/com.brenmoor")) << c.step;
        EXPECT_FALSE(fs::exists(d.state("pf-token"))) << c.step;
        EXPECT_FALSE(fs::exists(store / "pf-enabled")) << c.step;
        const std::string log = d.log();
        EXPECT_NE(log.find("fence: protection is off (protect.off); not applying rules"), std::string::npos) << c.step;
        // A deny stage would put rules back while the state says protection is off.
        EXPECT_EQ(log.find("fence: deny stage"), std::string::npos) << c.step;
        EXPECT_EQ(d.finish(SIGTERM), 0) << c.step;
    }
}
