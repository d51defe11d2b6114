// The fragment file on a temporary fixture root: write with its records,
// verify, remove.
#include <gtest/gtest.h>

#include "daemon-macos/claude/managed.hpp"
#include "managed_test_util.hpp"

using namespace vorlo;
using nlohmann::json;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// These paths are written as the installed system knows them. `disk()` maps each to its place
// under the fixture's temporary root, while expected errors and step texts carry the unmapped
// form.
const std::string kFragment = "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json";
// Holds the SHA-256 of the fragment's bytes as last written. A later write compares the two to
// notice an edit made by someone else.
const std::string kFragmentRecord = "/Library/Application Support/Brenmoor/main/code-managed.installed.sha256";
const std::string kApiRecord = "/Library/Application Support/Brenmoor/main/code-managed.api-base";


// Each read goes back to disk, so a check sees the file as it is now. put_fragment bypasses
// write_fragment and leaves the digest record as it was, which is how the tests imitate a foreign
// edit.
struct FragmentRoot : FixtureRoot {
    std::string fragment() const { return slurp(disk(kFragment)); }
    std::string record() const { return slurp(disk(kFragmentRecord)); }
    void put_fragment(const std::string& bytes) const { spit(disk(kFragment), bytes); }
};

// The six rules and the owned env, with something of the user's own.
json full_fragment(const ManagedValues& v) {
    // Merging into nothing gives a fragment holding just the managed entries, a known baseline
    // that the verify and remove cases then edit.
    json f = *managed::merge(std::nullopt, v);
    return f;
}

}  // namespace

TEST(ManagedFragment, FirstWriteAndRepeat) {
    FragmentRoot r;
    auto out = managed::write_fragment(r.sys, r.layout, main_values());
    ASSERT_TRUE(out.ok()) << out.error().display();
    // The expectation is a stored file compared byte for byte, so key order, indentation and the
    // final newline are pinned along with the JSON content.
    const std::string want = test_data("managed_fragment_main.json");
    EXPECT_EQ(r.fragment(), want);
    EXPECT_EQ(r.record(), sys::sha256_hex(want));  // trailing newline included, none after the digits
    EXPECT_EQ(slurp(r.disk(kApiRecord)), "https://api.anthropic.com");
    // The fragment must be readable by the user's own processes, hence 0644. The two records and
    // their folder are for root alone.
    EXPECT_EQ(mode_of(r.disk(kFragment)), 0644u);
    EXPECT_EQ(mode_of(r.disk(kFragmentRecord)), 0600u);
    EXPECT_EQ(mode_of(r.disk(kApiRecord)), 0600u);
    EXPECT_EQ(mode_of(r.disk("/Library/Application Support/Brenmoor/main")), 0700u);
    EXPECT_EQ(mode_of(r.disk("/Library/Application Support/ClaudeCode/managed-settings.d")), 0755u);
    // Ownership is asked of the fixture by the unmapped path, while the modes above are read at
    // the mapped place on disk.
    for (const auto& p : {kFragment, kFragmentRecord, kApiRecord}) EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), p), "root:wheel") << p;
    EXPECT_EQ(r.sys.take_steps(),
              std::vector<std::string>{"managed fragment " + kFragment +
                                       ": env (proxy 127.0.0.1:47738) + 6 protection deny rules"});
    // The returned value is the merged JSON that went to disk, not the bytes.
    EXPECT_EQ(*out, json::parse(want));

    // A repeat finds the digest matching and goes through. Merging into a fragment that already
    // has the entries must add nothing, or the deny rules would double and the digest would
    // change.
    ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, main_values()).ok());
    EXPECT_EQ(r.fragment(), want);
    EXPECT_EQ(r.record(), sys::sha256_hex(want));
}

TEST(ManagedFragment, ForeignEditIsRefusedUntilTheRecordGoes) {
    FragmentRoot r;
    ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, main_values()).ok());
    json edited = json::parse(r.fragment());
    edited["model"] = "mine";
    // The digest covers bytes, so new indentation alone would count as an edit; here the content
    // differs as well.
    const std::string hand = edited.dump(4) + "\n";  // re-indented too
    r.put_fragment(hand);
    // Kept to show that a refusal changes neither file. If the record were refreshed on refusal,
    // the next write would accept the foreign edit unnoticed.
    const std::string record = r.record();

    auto refused = managed::write_fragment(r.sys, r.layout, main_values());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Fail("CODE_MANAGED_CONCURRENT_MODIFICATION", kFragment));
    EXPECT_EQ(r.fragment(), hand);
    EXPECT_EQ(r.record(), record);

    // With no record there is nothing to compare against, so deleting it is the way to let the
    // edited fragment through.
    fs::remove(r.disk(kFragmentRecord));
    auto through = managed::write_fragment(r.sys, r.layout, main_values());
    ASSERT_TRUE(through.ok()) << through.error().display();
    // The write merges into the edited file instead of replacing it, so the foreign member
    // survives, and the new record covers the merged bytes.
    EXPECT_EQ(json::parse(r.fragment()).at("model"), "mine");
    EXPECT_EQ(r.record(), sys::sha256_hex(r.fragment()));
}

TEST(ManagedFragment, RecordForms) {
    struct Case {
        std::string name;
        // Takes the correct digest and returns the text to put in the record file.
        std::function<std::string(const std::string&)> record;
        bool accepted;
    };
    // Surrounding blanks, carriage returns and newlines are ignored when the record is read, but
    // the hex digits are compared case-sensitively.
    const Case cases[] = {
        {"exact", [](const std::string& d) { return d; }, true},
        {"trailing newline", [](const std::string& d) { return d + "\n"; }, true},
        {"blanks around", [](const std::string& d) { return "  " + d + " \r\n"; }, true},
        {"upper case", [](const std::string& d) {
             std::string u = d;
             // The cast to unsigned char matters because std::toupper is undefined for negative
             // values other than EOF.
             for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u;
         }, false},
        {"another digest", [](const std::string&) { return sys::sha256_hex("x"); }, false},
    };
    for (const auto& c : cases) {
        FragmentRoot r;
        ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, main_values()).ok());
        // The fragment stays as written, so the outcome depends on the record's text alone.
        spit(r.disk(kFragmentRecord), c.record(r.record()));
        auto out = managed::write_fragment(r.sys, r.layout, main_values());
        EXPECT_EQ(out.ok(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(out.error().code, "CODE_MANAGED_CONCURRENT_MODIFICATION") << c.name;
        }
    }
}

TEST(ManagedFragment, UnsafeFragmentIsRefusedByWriteAndRemove) {
    struct Case {
        std::string name;
        std::function<void(const FragmentRoot&)> plant;
        // An entry that is not a regular file gets a reason after the path. A regular file whose
        // content is not a single JSON object is reported by the path alone.
        std::string text;
    };
    const Case cases[] = {
        {"link", [](const FragmentRoot& r) {
             // The target holds a valid empty object, so the refusal can come only from the link
             // itself and not from what it leads to.
             spit(r.t / "elsewhere.json", "{}");
             fs::create_directories(r.disk(kFragment).parent_path());
             fs::create_symlink(r.t / "elsewhere.json", r.disk(kFragment));
         }, kFragment + " is not a regular file"},
        {"folder", [](const FragmentRoot& r) { fs::create_directories(r.disk(kFragment)); },
         kFragment + " is not a regular file"},
        {"array", [](const FragmentRoot& r) { r.put_fragment("[1, 2]\n"); }, kFragment},
        {"not json", [](const FragmentRoot& r) { r.put_fragment("{\"env\": {}\n"); }, kFragment},
        {"trailing text", [](const FragmentRoot& r) { r.put_fragment("{} {}"); }, kFragment},
    };
    for (const auto& c : cases) {
        FragmentRoot r;
        c.plant(r);
        // Write runs first and remove second on the same root, so the refused write must also
        // leave the planted entry in place for remove to meet the same error.
        for (int remove = 0; remove < 2; ++remove) {
            Result<void, Fail> out = remove ? managed::remove_fragment(r.sys, r.layout, main_values())
                                            : [&]() -> Result<void, Fail> {
                // A write yields JSON and a remove yields nothing. Dropping the value here lets
                // both outcomes share one result type.
                auto w = managed::write_fragment(r.sys, r.layout, main_values());
                if (!w) return unexpected(w.error());
                return {};
            }();
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error(), Fail("CODE_MANAGED_FILE_UNSAFE", c.text)) << c.name << remove;
        }
        // Neither a record nor a step may exist after both refusals, which shows that the check
        // comes before any side effect.
        EXPECT_FALSE(fs::exists(r.disk(kFragmentRecord))) << c.name;
        EXPECT_TRUE(r.sys.steps().empty()) << c.name;
    }
    // The link's target was never rewritten.
    FragmentRoot r;
    // Relies on the link case being first in the table.
    cases[0].plant(r);
    (void)managed::write_fragment(r.sys, r.layout, main_values());
    EXPECT_EQ(slurp(r.t / "elsewhere.json"), "{}");
}

TEST(ManagedFragment, DryRunWritesNothingAndPlansTheSteps) {
    TempDir t;
    // The true argument selects the dry run, in which steps are collected but the disk is left
    // alone.
    Sys sys = make_sys(t.path(), true);
    auto out = managed::write_fragment(sys, main_layout(), main_values());
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_FALSE(fs::exists(t / "Library"));
    // The order is part of the expectation: folders before the files in them, the fragment before
    // its records, and the summary last. The live run reports just that summary.
    EXPECT_EQ(sys.take_steps(), (std::vector<std::string>{
                                    "mkdir /Library/Application Support/ClaudeCode/managed-settings.d (0755 root:wheel)",
                                    "mkdir /Library/Application Support/Brenmoor/main (0700 root:wheel)",
                                    "write " + kFragment + " (0644 root:wheel)",
                                    "write " + kFragmentRecord + " (0600 root:wheel)",
                                    "write " + kApiRecord + " (0600 root:wheel)",
                                    "managed fragment " + kFragment +
                                        ": env (proxy 127.0.0.1:47738) + 6 protection deny rules",
                                }));
}

TEST(ManagedVerify, FindingsInOrder) {
    const ManagedValues v = main_values();
    const json good = full_fragment(v);
    struct Case {
        std::string name;
        std::function<void(json&)> edit;
        // Empty means that verify accepts the fragment.
        std::optional<std::string> finding;
    };
    // verify reports the first finding alone, so cases with two faults fix the order: the bypass
    // setting before env, and a missing rule before a retired one. When env is absent or not an
    // object, its first key, HTTP_PROXY, is named.
    const Case cases[] = {
        {"as written", [](json&) {}, std::nullopt},
        {"extra members", [](json& f) {
             f["env"]["MINE"] = "x";
             f["permissions"]["deny"].push_back("Bash(rm *)");
             f["model"] = 1;
         }, std::nullopt},
        {"another port", [](json& f) { f["env"]["HTTPS_PROXY"] = "http://127.0.0.1:47001"; }, "env.HTTPS_PROXY"},
        {"legacy no-proxy", [](json& f) { f["env"]["NO_PROXY"] = "localhost,127.0.0.1,::1"; }, "env.NO_PROXY"},
        {"number in env", [](json& f) { f["env"]["NODE_USE_ENV_PROXY"] = 1; }, "env.NODE_USE_ENV_PROXY"},
        {"env missing", [](json& f) { f.erase("env"); }, "env.HTTP_PROXY"},
        {"env as array", [](json& f) { f["env"] = json::array(); }, "env.HTTP_PROXY"},
        {"rule 3 missing", [](json& f) { f["permissions"]["deny"].erase(2); },
         "missing deny rule Read(//Library/Application Support/Brenmoor/**)"},
        {"missing and retired", [](json& f) {
             // Index 2 is the third rule, the Read rule for the Brenmoor folder, which is why that
             // rule appears in the finding.
             f["permissions"]["deny"].erase(2);
             f["permissions"]["deny"].push_back("Bash(docker *)");
         }, "missing deny rule Read(//Library/Application Support/Brenmoor/**)"},
        {"retired rule", [](json& f) { f["permissions"]["deny"].push_back("Bash(docker *)"); },
         "retired deny rule present"},
        {"no permissions", [](json& f) { f.erase("permissions"); },
         "missing deny rule Read(~/.claude/.credentials.json)"},
        {"bypass", [](json& f) { f["permissions"]["disableBypassPermissionsMode"] = "disable"; }, "bypass disabled"},
        {"home grant", [](json& f) { f["permissions"]["additionalDirectories"] = {"/w", "~/"}; }, "~/ grant"},
        {"sandbox", [](json& f) { f["sandbox"] = {{"enabled", false}}; }, "sandbox of ours"},
        {"bypass before env", [](json& f) {
             f["permissions"]["disableBypassPermissionsMode"] = "disable";
             f["env"].erase("BROWSER");
         }, "bypass disabled"},
    };
    for (const auto& c : cases) {
        json f = good;
        c.edit(f);
        auto out = managed::verify(f, v);
        if (!c.finding) {
            // The message is evaluated only if the expectation fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().display();
        } else {
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error(), Fail("CODE_MANAGED_POLICY_NOT_EFFECTIVE", *c.finding)) << c.name;
        }
    }
}

TEST(ManagedRemove, TakesOutOnlyOurEntries) {
    const ManagedValues v = main_values();
    struct Case {
        std::string name;
        std::function<void(json&)> edit;
        std::optional<json> left;  // nothing: the file is gone
    };
    // An env entry is taken out when its value is one of ours, not by its key: HTTP_PROXY on port
    // 9 stays, while the older NO_PROXY list goes. Objects and arrays left empty by this are
    // dropped, and a fragment with nothing left is deleted.
    const Case cases[] = {
        {"only ours", [](json&) {}, std::nullopt},
        {"legacy no-proxy goes too", [](json& f) { f["env"]["NO_PROXY"] = "localhost,127.0.0.1,::1"; }, std::nullopt},
        {"foreign member", [](json& f) { f["model"] = "opus"; }, json{{"model", "opus"}}},
        {"another port", [](json& f) { f["env"]["HTTP_PROXY"] = "http://127.0.0.1:9"; },
         json{{"env", {{"HTTP_PROXY", "http://127.0.0.1:9"}}}}},
        {"user's own rule", [](json& f) { f["permissions"]["deny"].push_back("Bash(rm *)"); },
         json{{"permissions", {{"deny", {"Bash(rm *)"}}}}}},
        {"retired settings stay", [](json& f) {
             // A deny entry that is not a string must be passed over and kept, not cause a
             // failure.
             f["permissions"]["deny"].push_back(3);
             f["disableRemoteControl"] = true;
         }, json{{"disableRemoteControl", true}, {"permissions", {{"deny", {3}}}}}},
        {"permissions with other members", [](json& f) { f["permissions"]["allow"] = json::array(); },
         json{{"permissions", {{"allow", json::array()}}}}},
    };
    for (const auto& c : cases) {
        FragmentRoot r;
        json f = full_fragment(v);
        c.edit(f);
        r.put_fragment(f.dump());
        // A record that does not match would stop a write, but removal goes ahead regardless.
        spit(r.disk(kFragmentRecord), "stale");
        spit(r.disk(kApiRecord), "https://api.anthropic.com");
        auto out = managed::remove_fragment(r.sys, r.layout, v);
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
        if (c.left) {
            // The input was compact JSON, so this also shows that what remains is written back in
            // the usual fragment layout.
            EXPECT_EQ(r.fragment(), *managed::fragment_bytes(*c.left)) << c.name;
            EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), kFragment), "root:wheel") << c.name;
        } else {
            EXPECT_FALSE(fs::exists(r.disk(kFragment))) << c.name;
        }
        // Both records go even when foreign content keeps the fragment itself in place.
        EXPECT_FALSE(fs::exists(r.disk(kFragmentRecord))) << c.name;
        EXPECT_FALSE(fs::exists(r.disk(kApiRecord))) << c.name;
        EXPECT_EQ(r.sys.take_steps(),
                  std::vector<std::string>{"managed fragment " + kFragment + ": this package's keys removed"})
            << c.name;
    }
}

TEST(ManagedRemove, WithoutFragmentOnlyTheRecordsGo) {
    FragmentRoot r;
    // Removal can be repeated: with neither fragment nor records present it still succeeds.
    ASSERT_TRUE(managed::remove_fragment(r.sys, r.layout, main_values()).ok());  // nothing at all
    spit(r.disk(kFragmentRecord), "x");
    ASSERT_TRUE(managed::remove_fragment(r.sys, r.layout, main_values()).ok());
    EXPECT_FALSE(fs::exists(r.disk(kFragmentRecord)));
    // The summary step belongs to a changed fragment, so clearing a leftover record reports
    // nothing.
    EXPECT_TRUE(r.sys.steps().empty());
}

TEST(ManagedApiBase, RecordedBaseIsUsedAfterwards) {
    FragmentRoot r;
    // Without a record the default base is returned.
    EXPECT_EQ(managed::recorded_api_base(r.sys, r.layout), "https://api.anthropic.com");
    ManagedValues own = main_values();
    own.api_base = "https://gw.example.com";
    ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, own).ok());
    EXPECT_EQ(slurp(r.disk(kApiRecord)), "https://gw.example.com");
    const std::string recorded = managed::recorded_api_base(r.sys, r.layout);
    EXPECT_EQ(recorded, "https://gw.example.com");

    // Status and uninstall build their values from the record.
    ManagedValues later = main_values();
    // verify compares the base in env with the one in the values. A caller that kept the default
    // would see a mismatch here, as the second check below shows.
    later.api_base = recorded;
    EXPECT_TRUE(managed::verify(json::parse(r.fragment()), later).ok());
    EXPECT_FALSE(managed::verify(json::parse(r.fragment()), main_values()).ok());
    ASSERT_TRUE(managed::remove_fragment(r.sys, r.layout, later).ok());
    // With the recorded base the env entry is recognised as ours, so nothing is left to keep the
    // file. The record goes as well, and the default applies again.
    EXPECT_FALSE(fs::exists(r.disk(kFragment)));
    EXPECT_EQ(managed::recorded_api_base(r.sys, r.layout), "https://api.anthropic.com");

    // An empty record counts as none, and a trailing newline is not part of the base.
    spit(r.disk(kApiRecord), "");
    EXPECT_EQ(managed::recorded_api_base(r.sys, r.layout), "https://api.anthropic.com");
    spit(r.disk(kApiRecord), "https://gw.example.com\n");
    EXPECT_EQ(managed::recorded_api_base(r.sys, r.layout), "https://gw.example.com");
}
