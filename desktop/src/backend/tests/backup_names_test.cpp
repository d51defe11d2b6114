// Any byte a file name may hold, in a backup's two lists: written as GNU
// sha256sum writes such names, read back in one pass, verified by the real
// tool, and kept by the sweep of an unfinished folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/backup.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

struct NamesRig {
    testing::TempDir tmp;
    fs::path home = tmp / "Users/alice";
    fs::path src = tmp / "src";
    testing::ScopedEnv tz{"TZ", "UTC"};
    NamesRig() {
        fs::create_directories(home);
        fs::create_directories(src);
    }
    fs::path base() const { return home / backup::kBackupsDir; }
};

std::string stored_of(const fs::path& p) { return backup::stored_path(p).native(); }

// The lines of a MANIFEST.txt below its header, read back.
std::vector<backup::ManifestFields> read_manifest(const fs::path& dir) {
    std::vector<backup::ManifestFields> out;
    const std::string manifest = slurp(dir / "MANIFEST.txt");
    for (auto line : text::lines(manifest)) {
        if (line.empty() || line.front() == '#') continue;
        auto f = backup::read_manifest_line(line);
        EXPECT_TRUE(f.has_value()) << line;
        if (f) out.push_back(*f);
    }
    return out;
}

int sha256sum_check(const fs::path& dir) {
    return std::system(("cd '" + dir.string() + "' && sha256sum --quiet --strict -c SHA256SUMS.txt").c_str());
}

TEST(BackupNames, LinesAreWrittenAsSha256sumWritesNames) {
    struct Case {
        const char* what;
        backup::ManifestFields fields;
        std::string manifest;
    };
    const Case cases[] = {
        {"plain", {"/a b", "files/a b", "op", "0644", "T"}, "/a b | files/a b | op | 0644 | T"},
        {"invalid UTF-8 stays as it is", {"/caf\xe9", "files/caf\xe9", "op", "0644", "T"},
         "/caf\xe9 | files/caf\xe9 | op | 0644 | T"},
        {"line feed", {"/a\nb", "files/a\nb", "op", "0644", "T"},
         "\\/a\\nb | files/a\\nb | op | 0644 | T"},
        {"backslash and carriage return", {"/c\\d\r", "files/c\\d\r", "op", "-", "T"},
         "\\/c\\\\d\\r | files/c\\\\d\\r | op | - | T"},
        {"the separator in a name", {"/x | files/x | y", "files/x | files/x | y", "op (symlink -> a|b)", "0600", "T"},
         "\\/x \\| files/x \\| y | files/x \\| files/x \\| y | op (symlink -> a\\|b) | 0600 | T"},
        {"blanks at a field's ends", {" /a ", "files/ a ", "op", "0644", "T"}, " /a  | files/ a  | op | 0644 | T"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup::manifest_text(c.fields), c.manifest) << c.what;
        EXPECT_EQ(backup::read_manifest_line(c.manifest), c.fields) << c.what;
    }
    // Lines no writer makes: an unknown escape, a bare bar, a backslash at
    // the end, fields too few or too many.
    for (const char* bad : {"\\/a\\t | files/a | op | - | T", "\\/a|b | files/a | op | - | T", "\\/a | f | o | - | T\\",
                            "/a | files/a | op | -", "/a | b | files/a | op | - | T", "\\/a | files/a | op | -"}) {
        EXPECT_FALSE(backup::read_manifest_line(bad).has_value()) << bad;
    }

    const std::string hex(64, 'a');
    struct SumsCase {
        std::string stored;
        std::string line;
    };
    const SumsCase sums[] = {
        {"files/a b", hex + "  files/a b"},
        {"files/caf\xe9", hex + "  files/caf\xe9"},
        {"files/x | y", hex + "  files/x | y"},  // sha256sum escapes no bar
        {"files/a\nb\\c\rd", "\\" + hex + "  files/a\\nb\\\\c\\rd"},
    };
    for (const auto& c : sums) {
        EXPECT_EQ(backup::sums_text(hex, c.stored), c.line);
        EXPECT_EQ(backup::read_sums_path(c.line), c.stored);
    }
    EXPECT_EQ(backup::read_sums_path(hex + " *files/bin"), "files/bin");
    EXPECT_FALSE(backup::read_sums_path("\\" + hex + "  files/a\\t").has_value());
    EXPECT_FALSE(backup::read_sums_path(hex).has_value());
}

// A folder of hostile names, each a file, a folder and a link target: both
// lists name each copy by its bytes, and the real sha256sum -c, run in the
// backup folder, finds and verifies every one.
TEST(BackupNames, TheRealSha256sumVerifiesABackupOfHostileNames) {
    NamesRig rig;
    const fs::path top = rig.src / "top";
    for (const auto& n : testing::hostile_names()) {
        spit(top / n, "file " + n);
        spit(top / ("dir " + n) / n, "below " + n);
        fs::create_symlink(n, top / ("link " + n));
    }
    auto s = backup::create_session(rig.home);
    ASSERT_TRUE(s.ok());
    std::uint64_t budget = backup::kPathBudget;
    ASSERT_TRUE(s->copy_path(top, "clean:x", budget).ok());
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done.ok() && done->has_value());
    const fs::path dir = **done;

    EXPECT_EQ(sha256sum_check(dir), 0) << slurp(dir / "SHA256SUMS.txt");
    std::size_t files = 0;
    for (const auto& f : read_manifest(dir)) {
        EXPECT_EQ(f.stored, stored_of(f.source));
        std::error_code ec;
        const fs::path copy = dir / f.stored;
        EXPECT_TRUE(fs::exists(fs::symlink_status(copy, ec))) << f.stored;
        if (fs::is_regular_file(fs::symlink_status(copy, ec))) {
            EXPECT_EQ(slurp(copy), slurp(f.source)) << f.stored;
            ++files;
        }
        if (fs::is_symlink(fs::symlink_status(copy, ec))) {
            EXPECT_EQ(f.operation, "clean:x (symlink -> " + fs::read_symlink(f.source).native() + ")");
        }
    }
    EXPECT_EQ(files, 2 * testing::hostile_names().size());
}

// A session killed after recording the hostile names, with a copy under way
// beside them whose name shares their first line or their first field: the
// sweep keeps every named copy and its sum and removes the rest. One named
// path holds " | " and, after it, text that looks like another stored path
// (whose copy is debris).
TEST(BackupNames, TheSweepKeepsEveryNamedCopyWhateverItsName) {
    NamesRig rig;
    const fs::path lookalike = fs::path(rig.src.native() + "/x | files" + rig.src.native() + "/x | y");
    std::vector<fs::path> named = {lookalike};
    for (const auto& n : testing::hostile_names()) named.push_back(rig.src / "sub" / n);
    for (const auto& p : named) spit(p, "kept " + p.native());
    fs::path dir;
    {
        auto s = backup::create_session(rig.home);
        ASSERT_TRUE(s.ok());
        dir = s->dir();
        for (const auto& p : named) ASSERT_TRUE(s->copy_file(p, "op").ok()) << p;
    }
    const std::vector<fs::path> debris = {
        rig.src / "x",         // the stored path the lookalike's text holds
        rig.src / "sub/a",     // the line feed's name up to it
        rig.src / "sub/x",     // the separator's name up to it
        rig.src / "sub/caf",   // the invalid bytes' name up to them
        rig.src / "sub/c\\d",  // the backslash's name up to its escape
    };
    std::string sums = slurp(dir / "SHA256SUMS.txt");
    for (const auto& p : debris) {
        spit(dir / stored_of(p), "debris");
        sums += backup::sums_text(sha256_hex("debris"), stored_of(p)) + "\n";
    }
    spit(dir / "SHA256SUMS.txt", sums);

    backup::sweep(rig.home);

    for (const auto& p : named) EXPECT_EQ(slurp(dir / stored_of(p)), "kept " + p.native()) << p;
    for (const auto& p : debris) EXPECT_FALSE(fs::exists(dir / stored_of(p))) << p;
    EXPECT_EQ(sha256sum_check(dir), 0) << slurp(dir / "SHA256SUMS.txt");
    EXPECT_EQ(text::lines(slurp(dir / "SHA256SUMS.txt")).size(), named.size());
}

// A marked manifest written before names were kept as bytes: lines of
// display text, read as before (a " | " in a source path included); a line
// that cannot be read keeps the whole folder.
TEST(BackupNames, OldManifestsReadAsBefore) {
    NamesRig rig;
    const fs::path base = rig.base();
    const std::string p = rig.src.native();
    const std::string head = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n"
                             "# not finished\n";
    const std::string t = " | op | 0644 | 2026-01-01T00:00:00+00:00\n";
    const fs::path old = base / "20260101-000000";
    spit(old / "MANIFEST.txt", head + p + "/caf\xef\xbf\xbd | files" + p + "/caf\xef\xbf\xbd" + t + p +
                                   "/a | b | files" + p + "/a | b" + t);
    spit(old / ("files" + p + "/caf\xe9"), "kept, its text named");
    spit(old / ("files" + p + "/a | b"), "kept, named with a separator");
    spit(old / ("files" + p + "/a"), "debris");
    const fs::path unreadable = base / "20260101-000001";
    spit(unreadable / "MANIFEST.txt", head + "\\" + p + "/a\\q | files" + p + "/a" + t);
    spit(unreadable / ("files" + p + "/b"), "kept");

    backup::sweep(rig.home);

    EXPECT_EQ(slurp(old / ("files" + p + "/caf\xe9")), "kept, its text named");
    EXPECT_EQ(slurp(old / ("files" + p + "/a | b")), "kept, named with a separator");
    EXPECT_FALSE(fs::exists(old / ("files" + p + "/a")));
    EXPECT_EQ(slurp(unreadable / ("files" + p + "/b")), "kept");
}

// An old line of exactly five fields may still be one whose source ends in
// " |": its stored field is then no stored path of its source, and every
// reading of it is kept, the real copy among them.
TEST(BackupNames, AnOldLineOfFiveFieldsIsReadEveryWay) {
    NamesRig rig;
    const std::string p = rig.src.native();
    const std::string head = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n"
                             "# not finished\n";
    const fs::path old = rig.base() / "20260101-000000";
    // "/Users/alice/x |", copied to "files/Users/alice/x |".
    spit(old / "MANIFEST.txt", head + p + "/x | | files" + p + "/x | | fix | 0644 | 2026-01-01T00:00:00+00:00\n" +
                                   p + "/y | files" + p + "/y | fix | 0644 | 2026-01-01T00:00:00+00:00\n");
    spit(old / ("files" + p + "/x |"), "the only copy");
    spit(old / ("files" + p + "/y"), "named plainly");
    spit(old / ("files" + p + "/x"), "debris");
    spit(old / ("files" + p + "/y |"), "debris");

    backup::sweep(rig.home);

    EXPECT_EQ(slurp(old / ("files" + p + "/x |")), "the only copy");
    EXPECT_EQ(slurp(old / ("files" + p + "/y")), "named plainly");
    EXPECT_FALSE(fs::exists(old / ("files" + p + "/x")));
    EXPECT_FALSE(fs::exists(old / ("files" + p + "/y |")));
}

// Manifests of one 256 KiB line each, made to cost a reader that tries
// splits or backtracks: the sweep reads every one in well under a second's
// work each.
TEST(BackupNames, ASweepOverLongHostileLinesTakesBoundedTime) {
    NamesRig rig;
    const std::string head = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n"
                             "# not finished\n";
    constexpr std::size_t kLine = 256u << 10;
    auto repeat = [&](const std::string& unit) {
        std::string s;
        while (s.size() < kLine) s += unit;
        return s;
    };
    const std::string lines[] = {
        repeat("/x | files/x"),                    // unescaped, a split at every few bytes
        "\\" + repeat("/x \\| files/x") + " | s | op | - | T",  // escaped bars
        "\\" + repeat("\\\\") + " | s | op | - | T",            // escaped backslashes
        repeat("/x | "),                           // nothing but separators
    };
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        const fs::path dir = rig.base() / ("20260101-00000" + std::to_string(i));
        spit(dir / "MANIFEST.txt", head + lines[i] + "\n");
        spit(dir / "files/kept", "k");
    }
    const auto start = std::chrono::steady_clock::now();
    backup::sweep(rig.home);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

}  // namespace
}  // namespace vorlo
