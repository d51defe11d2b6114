#include <gtest/gtest.h>

#include <filesystem>

#include "backend/update.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/ports.hpp"
#include "update_fixture.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;
using testing::kPackageBytes;
using testing::release_doc;

// The daemon's answer is passed on in the order it came; compared by value.
json plain(const ordered_json& v) { return json::parse(v.dump()); }

// A signed newer release whose package is a local file.
struct ApplyRig : testing::UpdateRig {
    // Built from the base's `dir`, which is ready by then because a base is constructed before the
    // members.
    fs::path source = dir / "src/Vorlo.pkg";
    ApplyRig(const std::string& served = kPackageBytes) {
        // The file gets `served`, but the document below always describes kPackageBytes. Passing
        // other bytes therefore gives a validly signed release whose package does not match it.
        testing::spit(source, served);
        publish(release_doc("1.0.0", "file://" + source.string(), kPackageBytes).dump());
    }
    // The installs asked for, not the questions before a release is offered.
    std::vector<FakeRequest> installs(FakeDaemon& d) {
        std::vector<FakeRequest> out;
        for (auto& r : d.requests())
            if (r.request.cmd == "update.install" && !r.request.args.contains("check_only")) out.push_back(r);
        return out;
    }
    // Keeps the order and any repeats, so a step that is missing, extra or out of place shows up
    // in the comparison.
    std::vector<int> percents() const {
        std::vector<int> out;
        for (const auto& e : hooks->events())
            if (e.event == "progress") out.push_back(e.payload["percent"].get<int>());
        return out;
    }
};

// The presence of check_only decides, not its value. ApplyRig::installs splits the requests by the
// same rule, so the two have to change together.
bool question(const FakeRequest& r) { return r.request.cmd == "update.install" && r.request.args.contains("check_only"); }

// A daemon that installs with `result`; asked beforehand, it takes the
// release unless `verdict` says otherwise.
FakeDaemon answering(const fs::path& socket, ordered_json result,
                     ordered_json verdict = {{"error_code", nullptr}, {"ok", true}, {"version", "1.0.0"}}) {
    // Result and verdict are captured by copy because the handler is called long after this
    // function has returned. Turning them into json sorts their keys, which is why the tests
    // compare such answers through plain().
    return FakeDaemon(socket, [result, verdict](const FakeRequest& r) -> std::vector<FakeStep> {
        if (question(r)) return {FakeDaemon::ok(r, json(verdict))};
        return {FakeDaemon::ok(r, r.request.cmd == "update.install" ? json(result) : json::object())};
    });
}

TEST(UpdateApply, NothingNewerIsUpToDate) {
    testing::UpdateRig rig;
    // Version 0.1.7 is not newer for the rig's backend. That is an ok answer with a detail and a
    // null error_code, not a failure.
    rig.publish(release_doc("0.1.7").dump());
    auto b = rig.make_started();
    EXPECT_EQ(*b->call("update.apply", json::object()),
              (ordered_json{{"detail", "UP_TO_DATE"}, {"error_code", nullptr}, {"ok", true}}));
}

TEST(UpdateApply, NoDaemonMeansNoDownload) {
    testing::UpdateRig rig;
    const std::string pkg = "/Vorlo-1.0.0.pkg";
    // Nothing can be fetched from this address, so a download tried first would end in
    // UPDATE_DOWNLOAD_FAILED. The answer DAEMON_NOT_RUNNING shows that the daemon is looked for
    // before anything is fetched.
    rig.publish(release_doc("1.0.0", "https://127.0.0.1:1/x.pkg", kPackageBytes).dump());
    auto b = rig.make_started();
    EXPECT_EQ(*b->call("update.apply", json::object()), (ordered_json{{"error_code", "DAEMON_NOT_RUNNING"}, {"ok", false}}));
    EXPECT_TRUE(b->lock_state()->update_check.available);  // the check ran
    // Not even the folder is created, so a try without a daemon leaves nothing on the disk.
    EXPECT_FALSE(fs::exists(update::updates_dir(*b)));
}

TEST(UpdateApply, AReleaseWithoutItsDocumentIsRefused) {
    testing::UpdateRig rig;
    auto b = rig.make_started();
    auto st = UpdateCheck{};
    st.available = true;
    st.version = "1.0.0";
    // The record is written by hand, with a version but no signed document. No daemon runs here
    // either, and the answer is still about the signature, so the document is checked before the
    // daemon is looked for.
    b->lock_state()->update_check = st;
    EXPECT_EQ(b->cmd_update_apply(), (ordered_json{{"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}}));
}

TEST(UpdateApply, DownloadFailuresByKind) {
    struct Case {
        const char* what;
        std::string served;  // empty: the source file is missing
        ordered_json answer;
        // 35 is missing when there is no source, so it is reported only once the bytes have
        // arrived. A failed try ends at 100 as well, so 100 means finished and not installed.
        std::vector<int> percents;
    };
    // The size is judged before the digest: the second package differs in both and is reported as
    // SIZE_MISMATCH, while the first has the right length and fails only on its digest. The third
    // has no answer here because it names the rig's own path, known only once the rig exists.
    const Case cases[] = {
        {"another digest", "the packagX",
         {{"detail", "HASH_MISMATCH"}, {"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}},
         {5, 35, 100}},
        {"another size", "the package!",
         {{"detail", "SIZE_MISMATCH"}, {"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}},
         {5, 35, 100}},
        {"no source", "", {}, {5, 100}},
    };
    for (const auto& c : cases) {
        ApplyRig rig(c.served);
        // The rig has written an empty file by now. Without the removal this would be a package of
        // the wrong size and not one that cannot be found.
        if (c.served.empty()) fs::remove(rig.source);
        // The daemon would accept anything, so the failures can come only from the app's own
        // checks. No install may reach the daemon with a package that did not pass them.
        auto daemon = answering(rig.socket(), json{{"ok", true}});
        auto b = rig.make_started();
        // A package that cannot be had names where it was looked for.
        const ordered_json answer = c.served.empty() ? ordered_json{{"detail", "FILE:entity not found"},
                                                                    {"error_code", "UPDATE_DOWNLOAD_FAILED"},
                                                                    {"host", rig.source.string()},
                                                                    {"ok", false}}
                                                     : c.answer;
        EXPECT_EQ(b->cmd_update_apply(), answer) << c.what;
        EXPECT_TRUE(rig.installs(daemon).empty()) << c.what;
        EXPECT_EQ(rig.percents(), c.percents) << c.what;
        EXPECT_FALSE(b->lock_state()->pending) << c.what;
    }
}

TEST(UpdateApply, ADaemonFailureToRetryKeepsPackageAndRecord) {
    ApplyRig rig;
    // A failure of the installer says nothing against the package, so the verified file and the
    // record stay for another try.
    const ordered_json refusal = {{"ok", false}, {"error_code", "INTERNAL_ERROR"}, {"detail", "UPDATE_INSTALLER_FAILED"}};
    auto daemon = answering(rig.socket(), refusal);
    auto b = rig.make_started();
    EXPECT_EQ(plain(b->cmd_update_apply()), plain(refusal));
    const fs::path pkg = update::updates_dir(*b) / "Vorlo-1.0.0.pkg";
    EXPECT_TRUE(fs::exists(pkg));
    // Copied out now because the second backend below starts with this record. Its `download`
    // field is what points to the package already on the disk.
    const UpdateCheck kept = b->lock_state()->update_check;
    EXPECT_TRUE(kept.available);
    EXPECT_EQ(kept.download, pkg);

    // A daemon error reply is answered the same way, and the noted package
    // is sent again without another download.
    FakeDaemon rpc_refusal(rig.dir / "r.sock", [](const FakeRequest& r) -> std::vector<FakeStep> {
        return {FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NO"}))};
    });
    // The second backend uses the same rig and so the same updates folder, but speaks to the
    // refusing daemon on a socket of its own.
    auto cfg = rig.update_config();
    cfg.socket_path = rig.dir / "r.sock";
    testing::spit(rig.source, "gone");  // a new download would now fail
    auto b2 = rig.make_started(cfg);
    // Put in after the start, so that it replaces whatever the backend's own check has noted.
    b2->lock_state()->update_check = kept;
    // An error reply has no result object to pass on, so the app builds the usual failure from it:
    // the error's code becomes error_code and its text becomes detail.
    EXPECT_EQ(b2->cmd_update_apply(), (ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "NO"}}));
    const auto sent = rig.installs(rpc_refusal);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.args["path"], pkg.string());
}

// Each refusal the daemon names, against what the app keeps and offers: a
// damaged package is dropped and downloaded again on the next try; a release
// that can never install (older, an untrusted signer) is offered no more,
// by this check or a later one.
TEST(UpdateApply, WhatEachRefusalLeaves) {
    struct Case {
        const char* detail;
        bool available_after;  // the restart can still be offered after a new download
        json reason_after;
    };
    // The daemon gives all five under the same error_code, so only the detail can tell a damaged
    // package, which is worth another download, from a release that is refused for good. Only the
    // latter leave a reason, made of "REFUSED:" and the detail.
    const Case cases[] = {
        {"UPDATE_HASH_MISMATCH", true, nullptr},
        {"UPDATE_SIZE_MISMATCH", true, nullptr},
        {"UPDATE_SUPERSEDED", false, "REFUSED:UPDATE_SUPERSEDED"},
        {"UPDATE_NOT_NEWER", false, "REFUSED:UPDATE_NOT_NEWER"},
        {"UPDATE_UNTRUSTED_SIGNER", false, "REFUSED:UPDATE_UNTRUSTED_SIGNER"},
    };
    for (const auto& c : cases) {
        ApplyRig rig;
        const ordered_json refusal = {{"detail", c.detail}, {"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}};
        // Only the install is refused; asked beforehand, this daemon still says yes. A later check
        // that offers the release no more can therefore rely only on the refusal the app has
        // remembered.
        auto daemon = answering(rig.socket(), refusal);
        auto b = rig.make_started();
        EXPECT_EQ(plain(b->cmd_update_apply()), plain(refusal)) << c.detail;
        const fs::path pkg = update::updates_dir(*b) / "Vorlo-1.0.0.pkg";
        // The package goes in all five cases, unlike after an installer failure. For a damaged one
        // this forces the next try to fetch it again.
        EXPECT_FALSE(fs::exists(pkg)) << c.detail;
        const UpdateCheck after = b->lock_state()->update_check;
        EXPECT_EQ(after.available, c.available_after) << c.detail;
        EXPECT_FALSE(after.download) << c.detail << ": no restart offered for this package";
        EXPECT_EQ(b->state()["update"]["downloaded"], false) << c.detail;
        EXPECT_EQ(b->state()["update"]["reason"], c.reason_after) << c.detail;

        // A later check of the same release: a damaged one is offered again
        // (and downloaded anew by the next try), a refused one is not.
        auto again = b->call("update.check", json::object());
        ASSERT_TRUE(again) << c.detail;
        EXPECT_EQ((*again)["available"], c.available_after) << c.detail;
        EXPECT_EQ((*again)["reason"], c.reason_after) << c.detail;
        // The second press sends a second install when the package was merely damaged. For a
        // refused release the count stays at 1, so the daemon is not troubled again.
        if (c.available_after) {
            EXPECT_EQ(plain(b->cmd_update_apply()), plain(refusal)) << c.detail;
            EXPECT_EQ(rig.installs(daemon).size(), 2u) << c.detail << ": downloaded and sent again";
        } else {
            // Pressed anyway (a stale button), it says why, never "up to date".
            EXPECT_EQ(b->cmd_update_apply(),
                      (ordered_json{{"detail", c.reason_after}, {"error_code", "UPDATE_UNAVAILABLE"}, {"ok", false}}))
                << c.detail;
            EXPECT_EQ(rig.installs(daemon).size(), 1u) << c.detail;
        }
    }
}

TEST(UpdateApply, AnInstalledUpdateClearsPackageAndRecord) {
    struct Case {
        const char* what;
        bool fake_root;
    };
    for (const Case c : {Case{"dry run", false}, Case{"fake root", true}}) {
        ApplyRig rig;
        const ordered_json done = {{"ok", true}, {"error_code", nullptr}, {"version", "1.0.0"}};
        auto daemon = answering(rig.socket(), done);
        auto cfg = rig.update_config();
        const fs::path root = rig.dir / "root";
        if (c.fake_root) {
            // The home folder is placed below the fake root so that the package lies there too.
            // Only then does the path sent to the daemon differ from the path on the disk.
            cfg.install_mode = install_mode::FakeRoot{root};
            cfg.home = root / "Users/alice";
        }
        auto b = rig.make_started(cfg);
        EXPECT_EQ(plain(b->cmd_update_apply()), plain(done)) << c.what;

        const auto sent = rig.installs(daemon);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const fs::path pkg = update::updates_dir(*b) / "Vorlo-1.0.0.pkg";
        // The daemon takes the root for "/", so the root is cut from the front:
        // <root>/Users/alice/Library/... is sent as /Users/alice/Library/... In a dry run the path
        // goes out unchanged.
        const std::string expected =
            c.fake_root ? "/Users/alice/Library/Application Support/app.brenmoor.desktop/updates/Vorlo-1.0.0.pkg"
                        : pkg.string();
        const UpdateCheck none;
        EXPECT_EQ(sent[0].request.args["path"], expected) << c.what;
        EXPECT_EQ(sent[0].request.args["sig"], rig.key.sign(release_doc("1.0.0", "file://" + rig.source.string(), kPackageBytes).dump()));
        // The manifest has to arrive as the very text that was signed. Parsing it and writing it
        // out again could change key order or spacing, and the signature would no longer fit.
        EXPECT_EQ(sent[0].request.args["manifest"],
                  release_doc("1.0.0", "file://" + rig.source.string(), kPackageBytes).dump()) << c.what;
        EXPECT_FALSE(fs::exists(pkg)) << c.what;
        // Compared with a default UpdateCheck as a whole, so no field of the installed release may
        // stay behind and offer it again.
        EXPECT_EQ(b->lock_state()->update_check, none) << c.what;
        // 5 and 35 are the steps of the download. 40 does not appear when a package fails its
        // checks, so it marks one that passed; the closing 100 is reported twice.
        EXPECT_EQ(rig.percents(), (std::vector<int>{5, 35, 40, 100, 100})) << c.what;
        EXPECT_GE(rig.state_events(), 2) << c.what;  // the check's and the reset's
    }
}

// Each kind of release, against what the state then says and offers in the
// settings row (its "offer", "reason" and "host") and in the hero (the
// notice's action), before and after the install is pressed.
TEST(UpdateApply, WhatEachReleaseOffers) {
    const ordered_json takes = {{"error_code", nullptr}, {"ok", true}, {"version", "1.0.0"}};
    const ordered_json superseded = {{"detail", "UPDATE_SUPERSEDED"}, {"error_code", "UPDATE_SIGNATURE_INVALID"}, {"ok", false}};
    // Nothing listens on a port that was just found free, so the connection fails at once and the
    // test needs no outside network.
    const std::string down = "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/Vorlo-1.0.0.pkg";
    // What a user would see at one moment: null stands for a field with nothing to say, and an
    // empty `hero` for a notice without a button.
    struct Said {
        json offer;
        json reason;
        json host;
        std::optional<Action> hero;
    };
    struct Case {
        const char* what;
        std::string package;  // "file": the rig's good package; empty: none
        bool downloaded;      // already in the updates folder at the check
        ordered_json verdict;
        Said checked;
        ordered_json pressed;  // update.apply's answer; null: it installs
        Said after;
    };
    // Both actions have the same id, so only the label tells a release still to be downloaded from
    // one that is ready on the disk.
    const Action get{ActionId::RestartApp, "下载并安装"};
    const Action restart{ActionId::RestartApp, "立即重启"};
    // A failed download keeps the offer at "get" and adds a reason and host, since trying again
    // may help. A missing package or a refused release falls back to "check", as pressing again
    // would change nothing. In the last case the file is on the disk, and the daemon's verdict
    // still outweighs it.
    const Case cases[] = {
        {"installable", "file", false, takes, {"get", nullptr, nullptr, get}, nullptr,
         {"check", nullptr, nullptr, std::nullopt}},
        {"downloaded", "file", true, takes, {"restart", nullptr, nullptr, restart}, nullptr,
         {"check", nullptr, nullptr, std::nullopt}},
        {"no macOS package", "", false, takes, {"check", "NO_PACKAGE", nullptr, std::nullopt},
         {{"detail", "NO_PACKAGE"}, {"error_code", "UPDATE_UNAVAILABLE"}, {"ok", false}},
         {"check", "NO_PACKAGE", nullptr, std::nullopt}},
        {"package host down", down, false, takes, {"get", nullptr, nullptr, get},
         {{"detail", "REQUEST"}, {"error_code", "UPDATE_DOWNLOAD_FAILED"}, {"host", "127.0.0.1"}, {"ok", false}},
         {"get", "DOWNLOAD:REQUEST", "127.0.0.1", get}},
        {"superseded after download", "file", true, superseded,
         {"check", "REFUSED:UPDATE_SUPERSEDED", nullptr, std::nullopt},
         {{"detail", "REFUSED:UPDATE_SUPERSEDED"}, {"error_code", "UPDATE_UNAVAILABLE"}, {"ok", false}},
         {"check", "REFUSED:UPDATE_SUPERSEDED", nullptr, std::nullopt}},
    };
    for (const auto& c : cases) {
        ApplyRig rig;
        const std::string url = c.package == "file" ? "file://" + rig.source.string() : c.package;
        // An empty url goes with empty package bytes, so the document describes a release that has
        // nothing to download.
        rig.publish(release_doc("1.0.0", url, url.empty() ? std::string() : kPackageBytes).dump());
        // `takes` is the answer to an install and the case's verdict the answer to the question
        // before it. A superseded release is thus refused at the check, and no install is ever
        // sent.
        auto daemon = answering(rig.socket(), takes, c.verdict);
        auto b = rig.make_started();
        // Written before the check below, which is what finds the file and turns the offer from
        // "get" into "restart". The bytes have to be the ones the document describes.
        if (c.downloaded) testing::spit(update::updates_dir(*b) / "Vorlo-1.0.0.pkg", kPackageBytes);
        auto says = [&](const Said& want, const std::string& when) {
            const json u = b->state()["update"];
            EXPECT_EQ(u["offer"], want.offer) << c.what << when;
            EXPECT_EQ(u["reason"], want.reason) << c.what << when;
            EXPECT_EQ(u["host"], want.host) << c.what << when;
            // A state with nothing set but its light, so the action that complete_state adds can
            // come only from the update.
            State isolated;
            isolated.light = Light::Protected;
            EXPECT_EQ(b->complete_state(isolated, Language::ZhCn).action, want.hero) << c.what << when;
        };
        const auto checked = b->call("update.check", json::object());
        ASSERT_TRUE(checked) << c.what;
        EXPECT_EQ((*checked)["offer"], c.checked.offer) << c.what;
        says(c.checked, ", checked");
        const ordered_json answer = b->cmd_update_apply();
        // A null `pressed` stands for success, where the daemon's answer is passed on and exactly
        // one install is sent. In the other cases the app answers by itself and the daemon gets
        // none.
        if (c.pressed.is_null()) {
            EXPECT_EQ(plain(answer), plain(takes)) << c.what;
            EXPECT_EQ(rig.installs(daemon).size(), 1u) << c.what;
        } else {
            EXPECT_EQ(answer, c.pressed) << c.what;
            EXPECT_TRUE(rig.installs(daemon).empty()) << c.what;
        }
        // After a successful install this expects "check" with no reason: the record is cleared,
        // and the same release is not offered a second time.
        says(c.after, ", pressed");
    }

    // The package host mended, the release republished: pressed again, the
    // release is checked anew and the package comes.
    ApplyRig rig;
    rig.publish(release_doc("1.0.0", down, kPackageBytes).dump());
    auto daemon = answering(rig.socket(), takes);
    auto b = rig.make_started();
    EXPECT_EQ(b->cmd_update_apply()["error_code"], "UPDATE_DOWNLOAD_FAILED");
    // The same version with another address. No update.check is called in between, so the second
    // press has to read the release again by itself; with the old record it would try the dead
    // host once more.
    rig.publish(release_doc("1.0.0", "file://" + rig.source.string(), kPackageBytes).dump());
    EXPECT_EQ(plain(b->cmd_update_apply()), plain(takes));
    // One install for two presses, as the first failed before it reached the daemon.
    EXPECT_EQ(rig.installs(daemon).size(), 1u);
}

TEST(UpdateApply, TheRelaunchReopensTheRunningBundle) {
    // The path is cut after the ".app" folder that holds the payload. A payload outside a bundle,
    // or an empty path, falls back to the copy in /Applications.
    EXPECT_EQ(update::app_bundle("/Users/a/Apps/Vorlo.app/Contents/Resources/payload"), "/Users/a/Apps/Vorlo.app");
    EXPECT_EQ(update::app_bundle("/opt/vorlo/payload"), "/Applications/Vorlo.app");
    EXPECT_EQ(update::app_bundle(""), "/Applications/Vorlo.app");
    // The path stands in single quotes inside a shell line, so a quote within it is closed,
    // escaped and opened again: Bob's becomes Bob'\''s. The doubled backslash is only C++ spelling
    // for one. The sleep delays the reopening by two seconds.
    EXPECT_EQ(update::relaunch_args("/Users/a/Bob's Apps/Vorlo.app"),
              (std::vector<std::string>{"-c", "sleep 2; /usr/bin/open -a '/Users/a/Bob'\\''s Apps/Vorlo.app'"}));
}

}  // namespace
}  // namespace vorlo
