// update.install on a fixture core: every refusal in the order the checks
// run, the rollback floor, and a full install with the bundle's program.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "core_test_util.hpp"
#include "sys_test_util.hpp"
#include "testing/release_signer.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

using testing::answer_of;
using testing::kMainState;
using testing::kPkg;

const std::string kBundle = "/Applications/Vorlo.app/Contents/Resources/brenmoor";
const std::string kProgram = "/usr/local/libexec/brenmoor/vasteld";
const std::string kUpdatePkgBytes = "xar! a package of the new release\n";
constexpr std::int64_t kUpdatedAt = 1767000000;

// The digest and size come from the same `bytes`, so the default document fits the package
// UpdateRig writes. A test that wants a mismatch changes the package on disk, not this document.
nlohmann::json manifest(const std::string& version = "0.1.10", const std::string& bytes = kUpdatePkgBytes,
                        std::int64_t updated_at = kUpdatedAt) {
    return {{"v", 1},
            {"iss", "test-key1"},
            {"updated_at", updated_at},
            {"version", version},
            {"notes_url", "https://vorlo.example/notes"},
            {"macos",
             {{"url", "https://vorlo.example/Vorlo.pkg"}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}}};
}

// Answers are compared as whole text, so the keys stand in the sorted order nlohmann::json writes:
// detail, error_code, ok. `detail` is pasted in unescaped and must stay a plain code.
std::string refusal(const std::string& detail) {
    return R"({"detail":")" + detail + R"(","error_code":"UPDATE_SIGNATURE_INVALID","ok":false})";
}

// A core on which `args(manifest())` is a request that succeeds: it knows the key pair under
// "test-key1", the `iss` that manifest() writes, it has a receipt, and the package lies at kPkg.
// Each test starts from there and spoils one thing, so an answer can be put down to that one
// change.
struct UpdateRig : testing::CoreRig {
    testing::KeyPair kp;

    UpdateRig() {
        core->release_keys = kp.keys("test-key1");
        core->set_receipt(testing::core_receipt());
        spit(fs(kPkg), kUpdatePkgBytes);
    }
    // The signature covers the exact dumped text, and that same string is sent. To alter a field
    // and keep the signature good, change the document first and call this again; editing
    // `manifest` in the returned arguments leaves a signature that no longer fits.
    nlohmann::json args(const nlohmann::json& doc) const {
        const std::string text = doc.dump();
        return {{"path", kPkg}, {"manifest", text}, {"sig", kp.sign(text)}, {"lang", "en"}};
    }
    Result<nlohmann::json, RpcError> ask(nlohmann::json a) { return core->handle(Command::UpdateInstall, a, {}); }
    fs::path state(const std::string& name) const { return fs(kMainState + "/" + name); }
    // What the fixture logged of the commands run. The tests take empty text to mean that no
    // command ran, which is how they show the installer was not started.
    std::string commands() const { return slurp(root.path() / ".vastel-fixture/commands.log"); }
};

// Every row takes a request that would succeed and changes it through `setup`, which may touch the
// rig's files, the arguments or both. A row with an empty `log` makes no claim about the log. When
// adding a row, sign again with `r.args` unless a bad signature is the point.
TEST(UpdateInstall, RefusalsInTheOrderTheChecksRun) {
    struct Case {
        const char* what;
        std::function<void(UpdateRig&, nlohmann::json&)> setup;
        std::string want;
        std::string log;  // a line the refusal writes, or empty
    };
    const Case cases[] = {
        {"no receipt", [](UpdateRig& r, nlohmann::json&) { r.core->receipt.reset(); },
         "PERMISSION_DENIED NOT_INSTALLED", ""},
        // The path is not looked at before the manifest passes.
        {"no arguments", [](UpdateRig&, nlohmann::json& a) { a = nlohmann::json::object(); },
         refusal("UPDATE_MANIFEST_INVALID"), "update.install: manifest refused (malformed token or document)"},
        {"unknown key",
         [](UpdateRig& r, nlohmann::json& a) {
             // Signed after the change, so the signature itself is good and the unknown issuer is
             // the only thing left to refuse.
             auto d = manifest();
             d["iss"] = "other-key";
             a = r.args(d);
         },
         refusal("UPDATE_UNTRUSTED_SIGNER"), "update.install: manifest refused (unknown issuer other-key)"},
        {"tampered byte",
         [](UpdateRig&, nlohmann::json& a) {
             // Changed after signing. The new version has the same six characters' length and the
             // text is still valid JSON with a newer version, so only the signature can give it
             // away.
             std::string text = a["manifest"];
             text.replace(text.find("0.1.10"), 6, "0.1.11");
             a["manifest"] = text;
         },
         refusal("UPDATE_MANIFEST_INVALID"), "update.install: manifest refused (bad signature)"},
        {"upper-case digest",
         [](UpdateRig& r, nlohmann::json& a) {
             // The digest still names the right bytes and the document is signed again. It is
             // refused for its form, as a malformed document, and not as a hash mismatch.
             auto d = manifest();
             std::string digest = d["macos"]["sha256"];
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values, which a plain char may hold.
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             d["macos"]["sha256"] = digest;
             a = r.args(d);
         },
         refusal("UPDATE_MANIFEST_INVALID"), "update.install: manifest refused (malformed token or document)"},
        {"same version", [](UpdateRig& r, nlohmann::json& a) { a = r.args(manifest("0.1.7")); },
         refusal("UPDATE_NOT_NEWER"), "update.install: 0.1.7 is not newer than 0.1.7"},
        {"older version", [](UpdateRig& r, nlohmann::json& a) { a = r.args(manifest("0.1.6")); },
         refusal("UPDATE_NOT_NEWER"), "update.install: 0.1.6 is not newer than 0.1.7"},
        {"no macos artifact",
         [](UpdateRig& r, nlohmann::json& a) {
             // The rest of the document stays valid and the version is newer, so the request gets
             // past the signature and version checks and fails on the missing artifact.
             auto d = manifest();
             d.erase("macos");
             a = r.args(d);
         },
         refusal("UPDATE_NO_ARTIFACT"), ""},
        {"relative path", [](UpdateRig&, nlohmann::json& a) { a["path"] = "Vorlo-0.1.10.pkg"; },
         refusal("UPDATE_PATH_INVALID"), ""},
        {"symbolic link",
         [](UpdateRig& r, nlohmann::json& a) {
             // The link leads to the good package, so size and digest would both match if it were
             // followed. The refusal is for the link itself.
             fs::create_symlink(r.fs(kPkg), r.fs(kPkg + ".link"));
             a["path"] = kPkg + ".link";
         },
         refusal("UPDATE_PATH_INVALID"), ""},
        {"folder",
         [](UpdateRig& r, nlohmann::json& a) {
             fs::create_directories(r.fs(kPkg + ".d"));
             a["path"] = kPkg + ".d";
         },
         refusal("UPDATE_PATH_INVALID"), ""},
        // Answered at once: the open never waits for a writer.
        {"FIFO",
         [](UpdateRig& r, nlohmann::json& a) {
             // Nothing ever opens the other end, so a plain blocking open for reading would hang
             // the test here. A failing ASSERT leaves only this lambda, and the loop goes on with
             // the request.
             ASSERT_EQ(::mkfifo(r.fs(kPkg + ".fifo").c_str(), 0600), 0);
             a["path"] = kPkg + ".fifo";
         },
         refusal("UPDATE_PATH_INVALID"), ""},
        {"missing file", [](UpdateRig&, nlohmann::json& a) { a["path"] = kPkg + ".gone"; },
         refusal("UPDATE_PATH_INVALID"), ""},
        {"one byte too long", [](UpdateRig& r, nlohmann::json&) { spit(r.fs(kPkg), kUpdatePkgBytes + "x"); },
         refusal("UPDATE_SIZE_MISMATCH"), ""},
        {"wrong digest",
         [](UpdateRig& r, nlohmann::json&) {
             // One letter changes and the length stays, so the size check passes and the digest
             // comparison is what refuses the package.
             std::string other = kUpdatePkgBytes;
             other[0] = 'X';
             spit(r.fs(kPkg), other);
         },
         refusal("UPDATE_HASH_MISMATCH"), "update.install: package hash differs from the signed manifest"},
    };
    for (const auto& c : cases) {
        // A new rig for every row, so no link, spoiled package or receipt change carries over into
        // the next.
        UpdateRig rig;
        nlohmann::json a = rig.args(manifest());
        c.setup(rig, a);
        // One progress step is emitted before the request, and the checks below still want nothing
        // pending after the refusal.
        rig.core->emit_progress(ProgressStep::UpdateInstall);
        EXPECT_EQ(answer_of(rig.ask(a)), c.want) << c.what;
        if (!c.log.empty()) {
            // The leading space and the newline pin the end of the line, so a message with
            // anything added after it does not pass.
            EXPECT_NE(rig.log_text().find(" " + c.log + "\n"), std::string::npos) << c.what;
        }
        EXPECT_FALSE(rig.core->pending) << c.what;
        EXPECT_FALSE(rig.core->restart_requested) << c.what;
        // A refusal must leave no trace: no folder for the package copy, no update.json that would
        // raise the floor, and no command run.
        EXPECT_FALSE(fs::exists(rig.state("updates"))) << c.what;
        EXPECT_FALSE(fs::exists(rig.state("update.json"))) << c.what;
        EXPECT_EQ(rig.commands(), "") << c.what;
    }
}

TEST(UpdateInstall, InstallsTheHashedBytesAndAsksForARestart) {
    UpdateRig rig;
    // The reader is attached before the request, because the progress events it must see are sent
    // while the request is handled.
    testing::EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.ask(rig.args(manifest()))), R"({"error_code":null,"ok":true,"version":"0.1.10"})");
    EXPECT_TRUE(rig.core->restart_requested);
    EXPECT_FALSE(rig.core->pending);

    for (const char* want : {R"({"op":"update.apply","percent":40,"text":"正在安装新版本"})",
                             R"({"op":"update.apply","percent":80,"text":"正在更新后台服务"})",
                             R"({"op":"update.apply","percent":100,"text":"完成"})"}) {
        // Events are taken in the order sent, so 40, 80 and 100 percent must follow each other
        // with nothing between them. The ASSERT stops the test before an absent event is
        // dereferenced.
        auto e = events.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event, "progress");
        EXPECT_EQ(e->payload.dump(), want);
    }

    // The installer got the root-only copy, which is gone afterwards.
    const fs::path copy = rig.state("updates/Vorlo-0.1.10.pkg");
    // Compared whole, so the installer is the only command run, and it is given the copy and not
    // the path the caller named.
    EXPECT_EQ(rig.commands(), "/usr/sbin/installer -pkg " + copy.string() + " -target /\n");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(testing::mode_of(rig.state("updates")), 0700u);

    // `at` is the rig's clock, while `updated_at` is taken from the manifest. The latter is the
    // floor that later manifests are measured against.
    EXPECT_EQ(slurp(rig.state("update.json")),
              R"({"at":)" + std::to_string(testing::kT0) + R"(,"updated_at":1767000000,"version":"0.1.10"})");
    EXPECT_EQ(testing::mode_of(rig.state("update.json")), 0600u);
    EXPECT_EQ(testing::ledger_owner(rig.root.path(), kMainState + "/update.json"), "root:wheel");

    const std::string log = rig.log_text();
    // This rig holds no bundle, so there is no program to take over. That is logged and the update
    // still counts as installed.
    EXPECT_NE(log.find(" update.install: no bundle payload at the expected place; daemon binary unchanged\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" update.install: 0.1.10 installed; restarting the daemon\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(rig.fs(kProgram)));
}

// A bundle program that cannot be used does not fail the update: all three rows answer ok and
// write update.json. Only the program file differs, replaced when its digest matches the listed
// one and otherwise left at "old".
TEST(UpdateInstall, TheBundlesProgramReplacesTheDaemonOnlyWhenItChecksOut) {
    const std::string fresh = "#!/bin/sh\n# vasteld 0.1.10\n";
    struct Case {
        const char* what;
        std::string listed_digest;
        std::string program_after;
        std::string log;
    };
    const Case cases[] = {
        {"good payload", sha256_hex(fresh), fresh, "update.install: daemon binary refreshed from the new bundle"},
        {"wrong digest", sha256_hex("something else"), "old",
         "update.install: bundle payload not usable (HELPER_BINARY_HASH_MISMATCH); daemon binary unchanged"},
        {"no manifest", "", "old",
         "update.install: bundle payload not usable (PAYLOAD_MANIFEST_MISSING); daemon binary unchanged"},
    };
    for (const auto& c : cases) {
        UpdateRig rig;
        spit(rig.fs(kProgram), "old");
        spit(rig.fs(kBundle + "/vasteld"), fresh);
        // An empty digest means the list is not written at all, which gives the missing-manifest
        // row.
        if (!c.listed_digest.empty())
            spit(rig.fs(kBundle + "/wrap-manifest.json"), nlohmann::json{{"vasteld", c.listed_digest}}.dump());
        EXPECT_EQ(answer_of(rig.ask(rig.args(manifest()))), R"({"error_code":null,"ok":true,"version":"0.1.10"})")
            << c.what;
        EXPECT_EQ(slurp(rig.fs(kProgram)), c.program_after) << c.what;
        EXPECT_NE(rig.log_text().find(" " + c.log + "\n"), std::string::npos) << c.what << rig.log_text();
        EXPECT_TRUE(fs::exists(rig.state("update.json"))) << c.what;
        // The mode is checked only after a replacement, since otherwise the file still has the
        // mode the test's own write gave it.
        if (c.program_after == fresh) {
            EXPECT_EQ(testing::mode_of(rig.fs(kProgram)), 0755u);
        }
    }
}

TEST(UpdateInstall, TheLastInstalledReleaseIsTheFloor) {
    {
        // The same signed manifest after a successful install.
        UpdateRig rig;
        // The identical request is sent twice. Its `updated_at` then equals the floor the first
        // install stored, so the second answer is UPDATE_SUPERSEDED and not UPDATE_NOT_NEWER.
        const auto a = rig.args(manifest());
        ASSERT_TRUE(rig.ask(a).ok());
        rig.core->restart_requested = false;
        EXPECT_EQ(answer_of(rig.ask(a)), refusal("UPDATE_SUPERSEDED"));
        EXPECT_NE(rig.log_text().find("manifest refused (superseded by the active token)"), std::string::npos);
    }
    struct Case {
        const char* what;
        std::string record;
        std::int64_t updated_at;
        bool refused;
    };
    // The manifest must be strictly later than the record: 1767000000 against 1767000000 is
    // refused, 1767000001 is taken. A record that cannot be used sets no floor, so the install
    // goes ahead. The last row holds 2^64 - 1, which does not fit a signed 64-bit number; cast to
    // one it would turn into -1.
    const Case cases[] = {
        {"equal to the floor", R"({"at":1,"updated_at":1767000000,"version":"0.1.9"})", kUpdatedAt, true},
        {"above the floor", R"({"at":1,"updated_at":1767000000,"version":"0.1.9"})", kUpdatedAt + 1, false},
        {"not JSON", "{not json", kUpdatedAt, false},
        {"a fraction", R"({"at":1,"updated_at":1767000000.5,"version":"0.1.9"})", kUpdatedAt, false},
        {"no version", R"({"at":1,"updated_at":1767000000})", kUpdatedAt, false},
        {"past the signed range", R"({"updated_at":18446744073709551615,"version":"0.1.9"})", kUpdatedAt, false},
    };
    for (const auto& c : cases) {
        UpdateRig rig;
        spit(rig.state("update.json"), c.record);
        // Version and package stay the same in every row, so the stored record and `updated_at`
        // alone decide the answer.
        const std::string got = answer_of(rig.ask(rig.args(manifest("0.1.10", kUpdatePkgBytes, c.updated_at))));
        EXPECT_EQ(got, c.refused ? refusal("UPDATE_SUPERSEDED")
                                 : R"({"error_code":null,"ok":true,"version":"0.1.10"})")
            << c.what;
    }
}

// The app asks before it offers a release: the answer is the install's
// verdict on the release itself, with no package looked at and nothing done.
TEST(UpdateInstall, AQuestionWeighsTheReleaseAndInstallsNothing) {
    struct Case {
        const char* what;
        nlohmann::json doc;
        std::string record;  // update.json before, or empty
        std::string want;
    };
    // Built outside the table because the artifact has to be erased from a finished document.
    auto no_package = manifest();
    no_package.erase("macos");
    const Case cases[] = {
        {"a release it takes", manifest(), "", R"({"error_code":null,"ok":true,"version":"0.1.10"})"},
        {"superseded", manifest(), R"({"at":1,"updated_at":1767000001,"version":"0.1.9"})",
         refusal("UPDATE_SUPERSEDED")},
        {"not newer", manifest("0.1.7"), "", refusal("UPDATE_NOT_NEWER")},
        {"no package", no_package, "", refusal("UPDATE_NO_ARTIFACT")},
    };
    for (const auto& c : cases) {
        UpdateRig rig;
        // In the superseded row the stored time is 1767000001, one second past the manifest's
        // 1767000000.
        if (!c.record.empty()) spit(rig.state("update.json"), c.record);
        nlohmann::json a = rig.args(c.doc);
        // With no path in the request, an ok answer shows that the question does not depend on a
        // package. The same arguments without `check_only` would be an install request.
        a.erase("path");
        a["check_only"] = true;
        EXPECT_EQ(answer_of(rig.ask(a)), c.want) << c.what;
        EXPECT_FALSE(rig.core->pending) << c.what;
        EXPECT_FALSE(rig.core->restart_requested) << c.what;
        EXPECT_FALSE(fs::exists(rig.state("updates"))) << c.what;
        EXPECT_EQ(rig.commands(), "") << c.what;
    }
}

}  // namespace
}  // namespace vorlo
