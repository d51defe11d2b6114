/*
 * Runs the update check against a loopback release server and compares four views of one outcome:
 * the call's answer, the backend's shown state, the events it emits and the record in
 * update-check.json. A test publishes a document, with or without its signature, starts a backend
 * that trusts the rig's key, then calls the check. A failed check still answers; the failure is
 * carried in its reason. The first tests need no server, as they cover address handling and the
 * rule for test keys.
 */
#include <gtest/gtest.h>

#include "testing/ports.hpp"
#include "update_fixture.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::release_doc;

// The signature's address is derived from the document's: the folder stays and the extension
// changes, whether the address is http, a file or a bare name without any slash.
TEST(UpdateCheck, SignatureSitsBesideTheDocument) {
    EXPECT_EQ(update::signature_url("https://u.example/release/latest.json"), "https://u.example/release/latest.sig");
    EXPECT_EQ(update::signature_url("file:///tmp/r/latest.json"), "file:///tmp/r/latest.sig");
    EXPECT_EQ(update::signature_url("latest.json"), "latest.sig");
}

// Port, user name and query are dropped. The brackets of an IPv6 address stay, so its own colons
// are not taken for the start of a port. An address without a network host comes back as its path
// or name, so a message can still name something.
TEST(UpdateCheck, TheHostOfAnAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://dl.example.com/r/Vorlo.pkg", "dl.example.com"},
        {"https://dl.example.com:8443/x", "dl.example.com"},
        {"https://user@dl.example.com/x", "dl.example.com"},
        {"https://[::1]:8443/x", "[::1]"},
        {"http://127.0.0.1:9/release/latest.json", "127.0.0.1"},
        {"https://dl.example.com?x=1", "dl.example.com"},
        {"file:///tmp/rel/Vorlo-9.9.9.pkg", "/tmp/rel/Vorlo-9.9.9.pkg"},
        {"latest.json", "latest.json"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(update::host_of(url), host) << url;
}

// Extra keys are a list of id:hex entries parted by commas. The same well-formed text that a fake
// root accepts gives nothing in the admin and dry-run modes.
TEST(UpdateCheck, TestKeysOnlyForAFakeRoot) {
    const std::string hex = testing::KeyPair().pk_hex();
    const AppMode fake(install_mode::FakeRoot{"/tmp/r"});
    auto keys = fake.test_release_keys("test-key1:" + hex);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->entries().size(), 1u);
    EXPECT_EQ(keys->entries()[0].key_id, "test-key1");
    EXPECT_FALSE(AppMode(install_mode::Admin{}).test_release_keys("test-key1:" + hex));
    EXPECT_FALSE(AppMode(install_mode::DryRun{}).test_release_keys("test-key1:" + hex));
    EXPECT_FALSE(fake.test_release_keys(std::nullopt));
    // One bad entry refuses the whole list; the good key before it is not kept.
    EXPECT_FALSE(fake.test_release_keys("test-key1:" + hex + ",garbage"));
    // The key part is one byte that is neither hex nor valid UTF-8. It has to end in no keys, not
    // in a throw.
    EXPECT_FALSE(fake.test_release_keys(std::string("k:\xff")));
    // Blank entries are skipped, which leaves a set that is present but empty. That differs from
    // the absent set the refusals above give.
    auto none = fake.test_release_keys(" , ");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries().empty());  // nothing verifies in that run
}

TEST(UpdateCheck, OfflineAnswersNothingAndRecordsTheReason) {
    testing::UpdateRig rig;
    auto c = rig.update_config();
    // Nothing listens on a port that was just found free, so the connection is refused without any
    // outside network.
    c.release_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/release/latest.json";
    auto b = rig.make_started(c);
    auto got = b->call("update.check", json::object());
    ASSERT_TRUE(got);
    // Comparing the dumped text pins the exact set of members as well as their values. The order
    // is stable because nlohmann's json keeps object keys sorted.
    EXPECT_EQ(got->dump(),
              R"({"available":false,"host":"127.0.0.1","notes_url":null,"offer":"check","reason":"FETCH:CONNECT","version":null})");
    EXPECT_EQ(b->state()["update"]["reason"], "FETCH:CONNECT");
    const json rec = rig.record();
    ASSERT_TRUE(rec.is_object()) << rec;
    EXPECT_EQ(rec["check"]["reason"], "FETCH:CONNECT");
    EXPECT_EQ(rec["check"]["download"], false);
    EXPECT_EQ(rec["check"]["available"], false);
    EXPECT_EQ(rec["check"]["current"], "0.1.7");
    EXPECT_EQ(rec["check"]["url"], c.release_url);
    EXPECT_TRUE(rec["at"].is_number_integer());
}

TEST(UpdateCheck, AServerErrorIsNamedByItsStatus) {
    testing::UpdateRig rig;
    auto b = rig.make_started();  // nothing published: the server answers 404
    auto got = b->call("update.check", json::object());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["reason"], "FETCH:HTTP_404");
    EXPECT_EQ((*got)["available"], false);
}

TEST(UpdateCheck, WhatEachDocumentGives) {
    struct Case {
        const char* what;
        std::string doc;
        // When false, no .sig is published and the server answers 404 for it.
        bool signed_doc = true;
        std::string app_version = "0.1.7";
        json reason = nullptr;
        json notes = nullptr;
        bool available = false;
    };
    testing::KeyPair other;
    json no_version = {{"notes_url", "https://vorlo.example/n"}};
    json plain_notes = {{"notes_url", "http://vorlo.example/n"}};
    // The signature over these bytes is good, but the issuer they name is not in the key set, so
    // the refusal comes from looking up the key.
    json foreign = release_doc("1.0.0");
    foreign["iss"] = "other-key";
    std::string huge = release_doc("1.0.0").dump();
    // The blanks go in just before the closing brace, so the text stays valid JSON and reaches
    // exactly 65,537 bytes, one more than 64 KiB. A 200-byte document, for example, gets 65,337
    // blanks at index 199. As it still parses, its notes address is still expected below.
    huge.insert(huge.size() - 1, std::string(65'537 - huge.size(), ' '));
    const std::string notes = "https://vorlo.example/notes/";
    // The rows also fix which reason wins: a document without a version is NOT_A_RELEASE even when
    // unsigned, so its shape is judged before its signature. An https notes address is passed on
    // even when the signature fails. A running version that cannot be compared, such as "dev",
    // gives no offer and no reason.
    const Case cases[] = {
        {"no version, notes kept", no_version.dump(), false, "0.1.7", "NOT_A_RELEASE", "https://vorlo.example/n"},
        {"a plain-http notes address is never taken", plain_notes.dump(), false, "0.1.7", "NOT_A_RELEASE"},
        {"an object that is no release", R"({"hello":1})", true, "0.1.7", "NOT_A_RELEASE"},
        {"an empty list", "[]", true, "0.1.7", "NOT_A_RELEASE"},
        {"65,537 signed bytes", huge, true, "0.1.7", "BAD_SIGNATURE:malformed token or document", notes + "1.0.0"},
        {"no signature", release_doc("1.0.0").dump(), false, "0.1.7", "UNSIGNED", notes + "1.0.0"},
        {"not JSON", "<html>", true, "0.1.7", "MANIFEST_NOT_JSON"},
        {"foreign issuer", foreign.dump(), true, "0.1.7", "BAD_SIGNATURE:unknown issuer other-key", notes + "1.0.0"},
        {"the running version", release_doc("0.1.7").dump(), true, "0.1.7", nullptr, notes + "0.1.7"},
        {"a running version that is no number", release_doc("1.0.0").dump(), true, "dev", nullptr, notes + "1.0.0"},
        {"newer", release_doc("1.0.0", "https://vorlo.example/p.pkg", "p").dump(), true, "0.1.7", nullptr,
         notes + "1.0.0", true},
        // Nothing this Mac could install: told, never offered.
        {"newer without a macOS package", release_doc("1.0.0").dump(), true, "0.1.7", "NO_PACKAGE", notes + "1.0.0"},
    };
    for (const auto& c : cases) {
        // A new rig for each row keeps the record and the hit counts to a single check.
        testing::UpdateRig rig;
        rig.publish(c.doc, c.signed_doc);
        auto cfg = rig.update_config();
        cfg.app_version = c.app_version;
        auto b = rig.make_started(cfg);
        auto got = b->call("update.check", json::object());
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ((*got)["available"], c.available) << c.what;
        EXPECT_EQ((*got)["notes_url"], c.notes) << c.what;
        // The version is told for a verified release newer than the running one, installable or
        // not. A failed signature or the running version itself leaves it null.
        const bool names_release = c.available || c.reason == "NO_PACKAGE";
        EXPECT_EQ((*got)["version"], names_release ? json("1.0.0") : json(nullptr)) << c.what;
        EXPECT_EQ((*got)["reason"], c.reason) << c.what;
        EXPECT_EQ(rig.record()["check"]["reason"], c.reason) << c.what;
        // The signature is fetched once whatever the document holds, even when that is not JSON.
        EXPECT_EQ(rig.server.hits("/release/latest.sig"), 1) << c.what;
    }
}

TEST(UpdateCheck, ANewerReleaseIsKeptWholeAndReportedOnce) {
    testing::UpdateRig rig;
    const std::string doc = release_doc("1.0.0", "https://vorlo.example/Vorlo-1.0.0.pkg", "0123456789").dump();
    rig.publish(doc);
    auto b = rig.make_started();
    ASSERT_TRUE(b->call("update.check", json::object()));
    // The second check finds the same release, so the shown state does not change and no second
    // event goes out.
    ASSERT_TRUE(b->call("update.check", json::object()));
    EXPECT_EQ(rig.state_events(), 1);

    // Copied within one statement, so what lock_state() returns is released before state() is
    // called below.
    const UpdateCheck kept = b->lock_state()->update_check;
    EXPECT_TRUE(kept.available);
    // The text is kept byte for byte because the signature covers those bytes; the same JSON
    // written out again could fail to verify.
    EXPECT_EQ(kept.manifest, doc);
    EXPECT_EQ(kept.signature, rig.key.sign(doc));  // without the blanks around it
    ASSERT_TRUE(kept.artifact);
    EXPECT_EQ(kept.artifact->size, 10u);
    EXPECT_FALSE(kept.download);
    EXPECT_FALSE(kept.reason);
    EXPECT_EQ(b->state()["update"], (json{{"available", true},
                                          {"downloaded", false},
                                          {"host", nullptr},
                                          {"offer", "get"},
                                          {"reason", nullptr},
                                          {"version", "1.0.0"}}));

    // A failed check replaces it.
    rig.server.put("/release/latest.json", {503, ""});
    ASSERT_TRUE(b->call("update.check", json::object()));
    // The release found earlier is not kept on offer once a later check fails.
    EXPECT_FALSE(b->lock_state()->update_check.available);
    EXPECT_EQ(rig.record()["check"]["reason"], "FETCH:HTTP_503");
    EXPECT_EQ(b->state()["update"]["reason"], "FETCH:HTTP_503");
    EXPECT_EQ(b->state()["update"]["host"], "127.0.0.1");  // the update server, named
    EXPECT_EQ(b->state()["update"]["offer"], "check");
    // One event for the release found and one for the failure that replaced it.
    EXPECT_EQ(rig.state_events(), 2);
}

TEST(UpdateCheck, WithoutGivenKeysOnlyTheBuiltInKeyCounts) {
    testing::UpdateRig rig;
    rig.publish(release_doc("1.0.0").dump());
    auto cfg = rig.update_config();
    cfg.release_keys.reset();
    auto b = rig.make_started(cfg);
    // The document is correctly signed, but with the rig's key, whose id the built-in set does not
    // hold.
    EXPECT_EQ(update::check(*b).reason, "BAD_SIGNATURE:unknown issuer test-key1");
    ASSERT_EQ(b->release_keys().entries().size(), 1u);
    EXPECT_EQ(b->release_keys().entries()[0].key_id, release_config::production_key_id);
}

TEST(UpdateCheck, AnUnreadableRecordStartsOver) {
    // Nested far past any record: refused as it is read, so it can neither
    // crash the check nor be written back for the next check to read.
    const std::string deep = R"({"download":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // In turn: JSON of the wrong type, broken JSON, a bare string, and an object nested 100,000
    // deep.
    for (const std::string& old : {std::string("[]"), std::string("garbage{"), std::string("\"text\""), deep}) {
        testing::UpdateRig rig;
        testing::spit(rig.data() / "update-check.json", old);
        rig.publish(release_doc("0.1.7").dump());
        auto b = rig.make_started();
        update::check(*b);
        const json rec = rig.record();
        // The message is cut to 20 characters because the nested text is over 200,000 long.
        ASSERT_TRUE(rec.is_object()) << old.substr(0, 20);
        // Just the two members this check writes. The nested text had a "download" member too, and
        // it must not come through.
        EXPECT_EQ(rec.size(), 2u) << old.substr(0, 20);
        EXPECT_TRUE(rec.contains("check") && rec.contains("at")) << old.substr(0, 20);
    }
    // Members the write does not set stay.
    testing::UpdateRig rig;
    // A readable record is updated in place, so what a download pass noted outlives a later check.
    testing::spit(rig.data() / "update-check.json", R"({"download":{"skipped":"NO_UPDATE"},"at":1})");
    rig.publish(release_doc("0.1.7").dump());
    auto b = rig.make_started();
    update::check(*b);
    EXPECT_EQ(rig.record()["download"], (json{{"skipped", "NO_UPDATE"}}));
}

}  // namespace
}  // namespace vorlo
