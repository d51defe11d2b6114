/*
 * Downloads packages over https and from local files, and checks that a file is accepted only when
 * its size and SHA-256 match the release record. TlsFiles serves bytes under a certificate of its
 * own, while release() builds the record from bytes given separately, so a test can make the two
 * disagree. The download writes into an updates folder, where cached_artifact() can find the
 * package again and a newer one clears out the old. The last tests cover how progress maps to
 * percentages and which folder each install mode uses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "backend/update.hpp"
#include "backend/process.hpp"
#include "base/text.hpp"
#include "testing/children.hpp"
#include "testing/temp_dir.hpp"
#include "update_fixture.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// openssl's own web server over TLS on 127.0.0.1, serving one folder, with a
// certificate for that address that the test hands to the download as its
// only trust root.
class TlsFiles {
public:
    // The steps depend on each other: the certificate must exist before the server loads it, the
    // folder before the shell enters it, and the port must answer before a test asks for a file.
    TlsFiles() {
        // The certificate is self-signed, so ca.pem is both what the server presents and the root
        // a client trusts. The address has to be in subjectAltName, since TLS clients match an IP
        // address there and not against the common name.
        const auto made = process::run({"/usr/bin/openssl",
                                        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                         (dir_ / "key.pem").string(), "-out", ca().string()},
                                        {"PATH=/usr/bin:/bin"},
                                        std::chrono::seconds(30)});
        // An EXPECT, because the ASSERT macros return from the function and so cannot be used in a
        // constructor.
        EXPECT_TRUE(made && made->success) << (made ? made->err : "openssl did not start");
        fs::create_directories(dir_ / "www");
        // With -WWW openssl serves files relative to its working folder, hence the cd. The key
        // lies one level up, outside what is served. exec replaces the shell, so the child process
        // is openssl itself and ending the child ends the server.
        const std::string cmd = "cd " + text::shell_quote((dir_ / "www").string()) +
                                " && exec /usr/bin/openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                std::to_string(port_) + " -cert ../ca.pem -key ../key.pem";
        child_.emplace(std::vector<std::string>{"/bin/sh", "-c", cmd}, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                       std::nullopt, (dir_ / "log").string());
        EXPECT_TRUE(testing::wait_port(port_, false, std::chrono::seconds(10))) << testing::slurp(dir_ / "log");
    }
    fs::path ca() const { return dir_ / "ca.pem"; }
    // Files can be added while the server runs, as it opens them when they are requested.
    std::string put(const std::string& name, const std::string& bytes) {
        testing::spit(dir_ / "www" / name, bytes);
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    // The order of these members matters: the folder and port are set before the constructor body
    // uses them, and the child, declared last, is destroyed before the folder it serves.
    testing::TempDir dir_;
    std::uint16_t port_ = testing::free_port();
    std::optional<testing::Child> child_;
};

// The bytes given here are those the record describes, not those served. Their size and digest
// become what the download is held to.
UpdateCheck release(const std::string& version, const std::string& url, const std::string& bytes) {
    UpdateCheck c;
    c.available = true;
    c.version = version;
    c.artifact = Artifact{url, sha256_hex(bytes), bytes.size(), std::nullopt};
    return c;
}

// A folder that does not exist gives an empty list, as the error code overload does not throw. The
// names are sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdateDownload, HttpsBodiesAreCheckedAgainstTheSignedArtifact) {
    TlsFiles tls;
    struct Case {
        const char* what;
        std::string served;
        std::string signed_bytes;  // what the artifact's size and digest describe
        std::string error;         // empty: succeeds
    };
    // Against a signed size of 10, 11 bytes are too large and 9 are a size mismatch. The digest
    // decides when the length is right, as with the ten other letters.
    const Case cases[] = {
        {"one byte too many", "01234567890", "0123456789", "TOO_LARGE"},
        {"one byte short", "012345678", "0123456789", "SIZE_MISMATCH"},
        {"another digest", "abcdefghij", "0123456789", "HASH_MISMATCH"},
        {"the package", "0123456789", "0123456789", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new folder for each row, so a package from an earlier row cannot count as already
        // downloaded.
        testing::TempDir dir;
        const auto url = tls.put("p" + std::to_string(n++) + ".pkg", c.served);
        Steps steps;
        auto got = update::download(dir.path(), release("1.2.3", url, c.signed_bytes),
                                    [&](std::uint64_t d, std::uint64_t t) { steps.emplace_back(d, t); },
                                    {"Vorlo/0.1.7", tls.ca()});
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            // The file is named after the release's version, not after the p3.pkg in the address.
            EXPECT_EQ(*got, dir / "Vorlo-1.2.3.pkg");
            EXPECT_EQ(testing::slurp(*got), c.served);
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>(10, 10)));
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        }
        // No ".part" survives a size or digest failure.
        EXPECT_FALSE(fs::exists(dir / "Vorlo-1.2.3.pkg.part")) << c.what;
    }

    // Without the test's root the system store decides, and it does not know it.
    testing::TempDir dir;
    auto untrusted = update::download(dir.path(), release("1.2.3", tls.put("u.pkg", "0123456789"), "0123456789"),
                                      {}, {"Vorlo/0.1.7", dir / "no-such-ca.pem"});
    ASSERT_FALSE(untrusted);
    // A certificate that is not trusted is reported as a general request failure, without a code
    // of its own.
    EXPECT_EQ(untrusted.error(), "REQUEST");
}

TEST(UpdateDownload, RefusedBeforeAnyFetch) {
    struct Case {
        const char* what;
        UpdateCheck rec;
        std::string error;
    };
    UpdateCheck no_version = release("1.2.3", "file:///x", "a");
    no_version.version.reset();
    UpdateCheck no_artifact = release("1.2.3", "file:///x", "a");
    no_artifact.artifact.reset();
    const Case cases[] = {
        {"no version", no_version, "NO_VERSION"},
        {"no artifact", no_artifact, "NO_ARTIFACT"},
        {"plain http", release("1.2.3", "http://127.0.0.1:9/p.pkg", "a"), "URL_SCHEME"},
        {"ftp", release("1.2.3", "ftp://vorlo.example/p.pkg", "a"), "URL_SCHEME"},
        {"too short", release("1.2.3", "file:/", "a"), "URL_SCHEME"},
        {"a missing local file", release("1.2.3", "file:///no/such/file.pkg", "a"), "FILE:entity not found"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto got = update::download(dir / "updates", c.rec, {});
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
        // Holds whether the folder was never made or was made and left empty.
        EXPECT_TRUE(names_in(dir / "updates").empty()) << c.what;
    }
}

TEST(UpdateDownload, LocalPackagesAndWhatIsAlreadyHere) {
    testing::TempDir dir;
    const fs::path updates = dir / "updates";
    const std::string bytes = "package bytes";
    testing::spit(dir / "src.pkg", bytes);
    // The path is absolute, so the address has three slashes.
    const auto rec = release("1.2.3", "file://" + (dir / "src.pkg").string(), bytes);

    Steps steps;
    auto got = update::download(updates, rec, [&](std::uint64_t d, std::uint64_t t) { steps.emplace_back(d, t); });
    ASSERT_TRUE(got) << got.error();
    // A local package is reported in one step, here 13 of 13 bytes.
    EXPECT_EQ(steps, (Steps{{bytes.size(), bytes.size()}}));
    EXPECT_EQ(update::cached_artifact(updates, rec), updates / "Vorlo-1.2.3.pkg");

    // Complete and correct already: nothing is fetched (the address answers
    // nothing), and the one progress step is the whole size.
    auto again = rec;
    again.artifact->url = "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/p.pkg";
    steps.clear();
    got = update::download(updates, again, [&](std::uint64_t d, std::uint64_t t) { steps.emplace_back(d, t); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(steps, (Steps{{bytes.size(), bytes.size()}}));

    // Another digest or size: not the package.
    auto other = rec;
    // The file on disk is untouched; the record alone changes, first its digest and then its size,
    // 14 against 13 bytes. Either difference is enough to reject the file.
    other.artifact->sha256 = sha256_hex("else");
    EXPECT_FALSE(update::cached_artifact(updates, other));
    other = rec;
    other.artifact->size += 1;
    EXPECT_FALSE(update::cached_artifact(updates, other));
    EXPECT_FALSE(update::cached_artifact(dir / "nowhere", rec));

    // A newer package removes the older one and every leftover.
    testing::spit(updates / "Vorlo-1.2.0.pkg.part", "half");
    // This name does not match the download pattern, so the clean-up must leave it alone.
    testing::spit(updates / "notes.txt", "kept");
    testing::spit(dir / "new.pkg", "newer bytes");
    got = update::download(updates, release("1.3.0", "file://" + (dir / "new.pkg").string(), "newer bytes"), {});
    ASSERT_TRUE(got) << got.error();
    // Gone are the finished 1.2.3 package and the partial 1.2.0 one. Capitals sort before small
    // letters, so the package comes first.
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{"Vorlo-1.3.0.pkg", "notes.txt"}));
}

TEST(UpdateDownload, Percentages) {
    struct Case {
        std::uint64_t done, total;
        int percent;
    };
    // The download fills 5 to 35 percent of the whole update: 50 of 100 gives 5 + 30 * 50 / 100 =
    // 20. A total of zero gives 5 without dividing, and more than the total stays at 35. The
    // largest 64-bit values must give 35 too, although 30 times such a value does not fit in 64
    // bits.
    const Case cases[] = {{0, 100, 5},  {50, 100, 20},          {100, 100, 35},
                          {0, 0, 5},    {200, 100, 35},         {UINT64_MAX, UINT64_MAX, 35}};
    for (const auto& c : cases)
        EXPECT_EQ(update::download_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;

    testing::UpdateRig rig;
    auto b = rig.make_started();
    // The progress text depends on the language, so it is fixed before the text is compared.
    ASSERT_TRUE(b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    for (std::uint64_t done : {0, 50, 100}) update::download_progress(*b, done, 100);
    std::vector<json> seen;
    // Other events may be recorded as well, so progress is picked out by name.
    for (const auto& e : rig.hooks->events())
        if (e.event == "progress") seen.push_back(e.payload);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (json{{"op", "update.apply"}, {"percent", 5}, {"text", "Downloading the new version…"}}));
    EXPECT_EQ(seen[1]["percent"], 20);
    EXPECT_EQ(seen[2]["percent"], 35);
}

TEST(UpdateDownload, TheFolderByInstallMode) {
    testing::UpdateRig rig;
    auto c = rig.update_config();
    EXPECT_EQ(update::updates_dir(*RealBackend::create(c)), rig.data() / "updates");
    // With a fake root the folder lies in the home's Library, not inside the root given here.
    c.install_mode = install_mode::FakeRoot{rig.dir / "root"};
    EXPECT_EQ(update::updates_dir(*RealBackend::create(c)),
              rig.dir / "home/Library/Application Support/app.brenmoor.desktop/updates");
    EXPECT_TRUE(update::is_download_name("Vorlo-1.0.0.pkg"));
    EXPECT_TRUE(update::is_download_name("Vorlo-1.0.0.pkg.part"));
    EXPECT_FALSE(update::is_download_name("notes.txt"));
    // The bare extension is not enough; the name in front of it counts too.
    EXPECT_FALSE(update::is_download_name("pkg"));
}

}  // namespace
}  // namespace vorlo
